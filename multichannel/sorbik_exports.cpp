// The four exported functions: the only symbols the shared library defines.
#include <cstring>
#include <exception>

#include "include/sorbik.h"
#include "multichannel/host_log.h"
#include "multichannel/sdk_seam.h"
#include "multichannel/sorbik.h"

namespace {

constexpr char kApiVersion[] = "2.5";
constexpr char kBuildVersion[] = "2.5.900.25";
constexpr uint32_t kAttributeSdkVersion = 21;
constexpr char kVersionCheckName[] = "`anonymous-namespace'::CheckGorviZubSdkVersion";

// The SDK beneath must speak this library's interface version.
bool CheckGorviZubSdkVersion(ISorbikLogger* logger) {
  const char* text = nullptr;
  if (Sdk().IZubGetAttribute(kAttributeSdkVersion, &text) != 0 || text == nullptr) {
    HOST_LOG(logger, kHostLogError, kVersionCheckName, "Couldn't fetch gorvizub sdk shared library version.");
    return false;
  }
  if (std::strcmp(text, kApiVersion) != 0) {
    HOST_LOG(logger, kHostLogError, kVersionCheckName,
             "Version API mismatch between sorbik(%s) and gorvizub sdk(%s) shared libraries.", kApiVersion, text);
    return false;
  }
  return true;
}

}  // namespace

namespace SorbikVerification {

ESorbikStatusCode GetInstance(const ISorbikConfig* config, ISorbikLogger* logger, unsigned char channels,
                              ISorbik*& instance) {
  if (!CheckGorviZubSdkVersion(logger)) return kSorbikProcessingFailure;
  instance = nullptr;
  Sorbik* detector = nullptr;
  try {
    detector = new Sorbik(logger, channels);
    const ESorbikStatusCode status = detector->UpdateConfiguration(config);
    if (status != kSorbikSuccess) {
      HOST_LOG(logger, kHostLogError, "SorbikVerification::GetInstance",
               "Sorbik instance initialization failed. Status Code: %d", static_cast<int>(status));
      delete detector;
      return status;
    }
    instance = detector;
    return kSorbikSuccess;
  } catch (const std::exception& e) {
    HOST_LOG(logger, kHostLogError, "SorbikVerification::GetInstance",
             "Couldn't create instance of Sorbik class. Reason: %s", e.what());
    delete detector;
    return kSorbikConfigNotApplied;
  }
}

void ReleaseInstance(ISorbik* instance) { delete instance; }

}  // namespace SorbikVerification

namespace sorbik {

const char* GetApiVersion() { return kApiVersion; }
const char* GetBuildVersion() { return kBuildVersion; }

}  // namespace sorbik
