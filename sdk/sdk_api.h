// The single entry of the detection SDK: one process-wide object offering the
// fourteen operations. Each operation returns an SDK status code (sdk_errors.h)
// and never lets an exception out; an exception an operation does not expect
// makes the whole SDK non-operational for the rest of the process, after which
// every operation answers 12.
//
// Thread safety: the session registry and its id generator sit behind a lock.
// A lookup holds its session by shared ownership, so an operation's work runs
// outside the registry lock and a destroy frees the session only once no call
// is inside it. Attribute writes and the configuration copy a new session
// takes are serialised. One session is still driven by one caller at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

class SdkLogger;
class SdkSession;
struct SdkConfiguration;
class SdkConfigurationHandler;

// Hands out session ids 1, 2, 3, ...; an id is never issued twice in the
// life of the process.
class SdkSessionIdGenerator {
 public:
  virtual ~SdkSessionIdGenerator() = default;
  uint32_t Next() { return ++last_id_; }

 private:
  uint32_t last_id_ = 0;
};

// The sessions by id.
class SdkSessionContainer {
 public:
  SdkSessionContainer();
  virtual ~SdkSessionContainer();
  SdkSessionContainer(const SdkSessionContainer&) = delete;
  SdkSessionContainer& operator=(const SdkSessionContainer&) = delete;

  // Registers the session under the next id and returns that id.
  uint32_t Add(std::shared_ptr<SdkSession> session);
  // The registered session, shared with the caller for the length of its
  // call; raises grv::invalid_session naming the id when none is registered.
  std::shared_ptr<SdkSession> GetSession(uint32_t session_id) const;
  // Unregisters the session and hands it back (null for an unknown id); it is
  // destroyed once the last caller inside it lets go.
  std::shared_ptr<SdkSession> Remove(uint32_t session_id);

 private:
  mutable std::shared_mutex mutex_;
  // Destroyed after the generator, as the registry's teardown order asks.
  std::unordered_map<uint32_t, std::shared_ptr<SdkSession>> sessions_;
  std::unique_ptr<SdkSessionIdGenerator> id_generator_;
};

class SdkApiImpl {
 public:
  // The process-wide object, built on the first call and destroyed at exit.
  static SdkApiImpl& GetInstance();

  SdkApiImpl(const SdkApiImpl&) = delete;
  SdkApiImpl& operator=(const SdkApiImpl&) = delete;

  int32_t IZubSetAttribute(uint32_t attribute_id, const char* value);
  int32_t IZubGetAttribute(uint32_t attribute_id, const char** value);
  int32_t IZubSetBinAttribute(uint32_t attribute_id, const void* record);
  int32_t IZubInitSession(uint32_t* session_id);
  void IZubDestroySession(uint32_t session_id);
  int32_t IZubReset(uint32_t session_id, uint32_t component);
  int32_t IZubInit(uint32_t session_id, uint32_t component);
  int32_t IZubSetModel(uint32_t session_id, const void* record);
  int32_t IZubSetModelThreshold(uint32_t session_id, uint16_t model_index, float threshold);
  // frame: 160 samples.
  int32_t IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame);
  int32_t IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size);
  int32_t IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer, uint32_t* size);
  int32_t IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer, uint32_t* size);
  int32_t IZubFlush(uint32_t session_id);

 private:
  SdkApiImpl();
  ~SdkApiImpl();

  // The exit lines of the guarded frame: "return=%d" (VRB), "return = %d"
  // and "Return = %d" (INF).
  enum class ExitLine { kCompact, kSpaced, kCapitalised };

  // Runs work (returning a status) inside the guarded frame: the refusal
  // while non-operational, the operation's typed handlers, the fatal group
  // and the exit line.
  template <typename... Handlers, typename Work>
  int32_t Guarded(const char* function, ExitLine exit_line, Work&& work);

  // Taken first so that the logger outlives this object: sessions left at
  // exit still log while they are destroyed.
  SdkLogger& logger_;
  std::unique_ptr<SdkConfiguration> configuration_;
  std::unique_ptr<SdkConfigurationHandler> handler_;
  std::unique_ptr<SdkSessionContainer> sessions_;
  std::atomic<bool> non_operational_{false};
  // Serialises attribute writes and the copy a new session takes.
  std::mutex configuration_mutex_;
};
