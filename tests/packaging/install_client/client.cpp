// A client built against an installed tavrin: parses a URL and asks a port
// where nothing listens, which must be reported as refused.
#include <cstdio>
#include <string>

#include <tavrin/tavrin.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port nothing listens on>\n", argv[0]);
    return 2;
  }
  Tavrin::QueryOptions options;
  options.timeout = std::chrono::seconds(5);
  const Tavrin::QueryResult result =
      Tavrin::runTransactionQuery(std::string("http://127.0.0.1:") + argv[1] + "/q", options);
  std::printf("%s: %s\n", Tavrin::failureReasonName(result.failure.reason),
              result.failure.text().c_str());
  return result.failure.reason == Tavrin::FailureReason::Refused ? 0 : 1;
}
