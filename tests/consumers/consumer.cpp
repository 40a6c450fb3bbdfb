// A program built against the installed library, as a host would build it:
// the header and the library found through the package files alone.
#include <sorbik.h>

#include <cstdio>
#include <cstring>

int main() {
  if (std::strcmp(sorbik::GetApiVersion(), "2.5") != 0 || std::strcmp(sorbik::GetBuildVersion(), "2.5.900.25") != 0) {
    std::fprintf(stderr, "consumer: unexpected versions %s %s\n", sorbik::GetApiVersion(), sorbik::GetBuildVersion());
    return 1;
  }
  ISorbik* instance = nullptr;
  const ESorbikStatusCode status = SorbikVerification::GetInstance(nullptr, nullptr, 1, instance);
  if (status != kSorbikConfigRejected || instance != nullptr) {
    std::fprintf(stderr, "consumer: a null configuration gave status %d\n", status);
    return 1;
  }
  SorbikVerification::ReleaseInstance(nullptr);
  std::printf("consumer: library %s (%s) linked and answering\n", sorbik::GetApiVersion(), sorbik::GetBuildVersion());
  return 0;
}
