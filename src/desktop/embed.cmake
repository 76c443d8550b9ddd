# Writes OUT: a C++ source defining the embedded page and brand image as
# byte arrays. Run with cmake -P.
function(orb_embed_bytes var file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
  set(${var}_BODY "${body}" PARENT_SCOPE)
  set(${var}_SIZE ${size} PARENT_SCOPE)
endfunction()
orb_embed_bytes(UI ${UI_HTML})
orb_embed_bytes(BRAND ${BRAND_PNG})
file(WRITE ${OUT}.tmp "// Generated at build time; do not edit.
#include \"desktop/resources.hpp\"
namespace orb::desktop {
namespace {
const unsigned char kUi[] = {
${UI_BODY}0};
const unsigned char kBrand[] = {
${BRAND_BODY}0};
}  // namespace
std::string_view embeddedUiHtml() { return {reinterpret_cast<const char*>(kUi), ${UI_SIZE}}; }
std::string_view embeddedBrandPng() { return {reinterpret_cast<const char*>(kBrand), ${BRAND_SIZE}}; }
}  // namespace orb::desktop
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
