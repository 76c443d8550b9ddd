// The configuration service's answer: status and body of one exchange
// turned into a verified snapshot or a classified error.
#include "bootstrap/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  orb::http::Response resp;
  // The first byte picks a status the client treats differently.
  static constexpr int kStatuses[] = {200, 200, 200, 200, 400, 401, 403, 404, 429, 500, 502, 503};
  resp.status = kStatuses[data[0] % std::size(kStatuses)];
  resp.status_text = std::to_string(resp.status);
  resp.headers.push_back({"Content-Type", "application/json"});
  resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  resp.url = "https://config.test/api";
  resp.requests = 1;
  (void)orb::bootstrap::InterpretExchange(orb::Context::background(), resp, "https://config.test/api", "pw");
  return 0;
}
