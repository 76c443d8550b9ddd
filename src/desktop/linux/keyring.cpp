/*
 * Keeps the remembered credentials as one JSON text in the Secret Service keyring, always found by
 * the same service and account attributes. Load decodes it, Save encodes and stores it, and Delete
 * clears it; each keyring failure becomes an error whose text carries a negative status number
 * from statusOf.
 */
#include "desktop/linux/keyring.hpp"

#include <libsecret/secret.h>

#include "core/format.hpp"
#include "core/json.hpp"

namespace orb::desktop {

namespace {

// One item, found by the same two attributes every time.
const SecretSchema* schema() {
  // With SECRET_SCHEMA_DONT_MATCH_NAME, items are matched on their attributes only, not on the
  // schema name.
  static const SecretSchema s = {
      "org.orbelund.Desktop",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

const char* const kService = "Orbelund Desktop";
const char* const kAccount = "remembered-account";

// Gives a negative status: a positive code 3 becomes -3, and code 0 becomes -1, so a failure never
// reads as success.
int statusOf(GError* err) {
  int code = err->code > 0 ? -err->code : err->code;
  return code == 0 ? -1 : code;
}

// Takes ownership of err and frees it after copying its message.
Error statusError(const char* fmt, GError* err) {
  Error e = wrap(orb::format(fmt, statusOf(err)), make_error(err->message));
  g_error_free(err);
  return e;
}

}  // namespace

Result<Credentials> SystemCredentials::Load() {
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", kService, "account", kAccount,
                                             nullptr);
  if (err) return statusError("系统钥匙串读取失败（%d）", err);
  // No error and no value means no item is stored yet.
  if (!value) return orb::errorf("系统钥匙串读取失败（%d）", kKeyringItemNotFound);
  std::string text(value);
  secret_password_free(value);
  Credentials c;
  if (Error derr = orb::json::decode(text, c)) return derr;
  return c;
}

Error SystemCredentials::Save(const Credentials& c) {
  std::string value = orb::json::encode(c);
  GError* err = nullptr;
  // Storing with the same attributes replaces the earlier item.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Orbelund Desktop", value.c_str(),
                                           nullptr, &err, "service", kService, "account", kAccount, nullptr);
  if (err) return statusError("系统钥匙串保存失败（%d）", err);
  // A failed store that set no error still reports -1.
  if (!ok) return orb::errorf("系统钥匙串保存失败（%d）", -1);
  return {};
}

Error SystemCredentials::Delete() {
  GError* err = nullptr;
  // Nothing stored counts as deleted.
  secret_password_clear_sync(schema(), nullptr, &err, "service", kService, "account", kAccount, nullptr);
  if (err) return statusError("系统钥匙串清除失败（%d）", err);
  return {};
}

}  // namespace orb::desktop
