// Files compiled into the program: the page and the brand image.
#pragma once

#include <string_view>

namespace orb::desktop {

std::string_view embeddedUiHtml();
std::string_view embeddedBrandPng();

}  // namespace orb::desktop
