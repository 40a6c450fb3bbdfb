// The four exported functions: the only symbols the shared library defines.
#include <cstring>
#include <exception>
#include <mutex>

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

// Every detector feeds and configures the one process-wide SDK object: one
// detector's set-up writes its settings and the sessions it creates copy
// them, so the calls of different detectors must not interleave, and the
// library runs every call that reaches the SDK or a detector under this one
// lock. Constant-initialised, so loading the library builds nothing.
std::mutex& FrontLock() {
  static std::mutex lock;
  return lock;
}

// The detector the host gets: each operation under the front's lock, over
// the unlocked implementation. Destruction is locked by ReleaseInstance.
class SerialisedSorbik final : public Sorbik {
 public:
  using Sorbik::Sorbik;

  ESorbikStatusCode Feed(const DataBufferTemplate<const short>& audio) override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::Feed(audio);
  }
  uint64_t GetDetectedEventsCount() override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::GetDetectedEventsCount();
  }
  ESorbikStatusCode GetDetectedEvent(uint8_t index, IZubDetectionEvent* sink) override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::GetDetectedEvent(index, sink);
  }
  ESorbikStatusCode GetMaxScore(uint8_t channel, float* out) override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::GetMaxScore(channel, out);
  }
  ESorbikStatusCode Flush() override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::Flush();
  }
  ESorbikStatusCode Reset() override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::Reset();
  }
  ESorbikStatusCode UpdateConfiguration(const ISorbikConfig* config) override {
    const std::lock_guard<std::mutex> lock(FrontLock());
    return Sorbik::UpdateConfiguration(config);
  }
};

}  // namespace

namespace SorbikVerification {

ESorbikStatusCode GetInstance(const ISorbikConfig* config, ISorbikLogger* logger, unsigned char channels,
                              ISorbik*& instance) {
  const std::lock_guard<std::mutex> lock(FrontLock());
  if (!CheckGorviZubSdkVersion(logger)) return kSorbikProcessingFailure;
  instance = nullptr;
  SerialisedSorbik* detector = nullptr;
  try {
    detector = new SerialisedSorbik(logger, channels);
    // The lock is held already: the unlocked update.
    const ESorbikStatusCode status = detector->Sorbik::UpdateConfiguration(config);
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

void ReleaseInstance(ISorbik* instance) {
  if (instance == nullptr) return;
  const std::lock_guard<std::mutex> lock(FrontLock());
  delete instance;
}

}  // namespace SorbikVerification

// Constants that touch nothing shared: no lock, so callable at any time,
// from the host's logger too.
namespace sorbik {

const char* GetApiVersion() { return kApiVersion; }
const char* GetBuildVersion() { return kBuildVersion; }

}  // namespace sorbik
