#include "sdk/sdk_api.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/sdk_logger.h"
#include "sdk/sdk_configuration.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "sdk/sdk_session.h"

namespace {

constexpr const char* kInvalidStateMessage =
    "GorviZub SDK is in invalid state. Please restart the application.";
constexpr const char* kSdkApiVersion = "2.5";
constexpr uint32_t kAttrSdkApiVersion = 21;
// Text attribute values at or beyond this length are refused before anything else.
constexpr size_t kMaxAttributeValueLength = 10000;

// A typed handler of the guarded frame: an exception E gives Status, its
// message logged at Level; the SDK stays operational.
template <typename E, int32_t Status, uint16_t Level = kLogError>
struct On {
  using Exception = E;
  static int32_t Handle(const E& e, const char* function) {
    SDK_LOG(Level, kLogSdk, function, "%s", e.what());
    return Status;
  }
};

// A refused record: the rule's code is the status.
struct OnInternalError {
  using Exception = grv::internal_error;
  static int32_t Handle(const grv::internal_error& e, const char* function) {
    SDK_LOG(kLogError, kLogSdk, function, "%s", e.what());
    return static_cast<int32_t>(e.code());
  }
};

using OnInvalidSession = On<grv::invalid_session, kSdkInvalidSession>;
using OnInvalidArgument = On<grv::invalid_argument, kSdkInvalidArgument>;
using OnNotAllocated = On<grv::not_allocated, kSdkNotAllocated>;
using OnIncorrectSize = On<grv::incorrect_size, kSdkIncorrectSize, kLogWarning>;

// Nests one try block per handler around the work; the handlers' classes are
// unrelated, so the nesting order does not change which one matches.
template <typename... Handlers>
struct TypedHandlers;

template <>
struct TypedHandlers<> {
  template <typename Work>
  static int32_t Run(Work& work, const char*) {
    return work();
  }
};

template <typename First, typename... Rest>
struct TypedHandlers<First, Rest...> {
  template <typename Work>
  static int32_t Run(Work& work, const char* function) {
    try {
      return TypedHandlers<Rest...>::Run(work, function);
    } catch (const typename First::Exception& e) {
      return First::Handle(e, function);
    }
  }
};

int LogInt(uint32_t value) { return static_cast<int>(value); }

// The results of an output read: 0 when the values are meaningful, -1 when
// there is no data.
int32_t ReadStatus(bool ok) { return ok ? kSdkSuccess : kSdkNoData; }

}  // namespace

// ---- Registry ------------------------------------------------------------------------

SdkSessionContainer::SdkSessionContainer()
    : sessions_(8), id_generator_(new SdkSessionIdGenerator()) {
  sessions_.max_load_factor(1.0f);
}

SdkSessionContainer::~SdkSessionContainer() {
  id_generator_.reset();
  sessions_.clear();
}

uint32_t SdkSessionContainer::Add(std::shared_ptr<SdkSession> session) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Grown before the id is taken, so only the node's own allocation can still
  // fail after it; such an id is lost, never reissued.
  sessions_.reserve(sessions_.size() + 1);
  const uint32_t id = id_generator_->Next();
  sessions_.emplace(id, std::move(session));
  return id;
}

std::shared_ptr<SdkSession> SdkSessionContainer::GetSession(uint32_t session_id) const {
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = sessions_.find(session_id);
    if (it != sessions_.end()) return it->second;
  }
  throw grv::invalid_session("Invalid session id (session_id = " + std::to_string(session_id) + ")!");
}

std::shared_ptr<SdkSession> SdkSessionContainer::Remove(uint32_t session_id) {
  std::shared_ptr<SdkSession> removed;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return removed;
  removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

// ---- The SDK object ------------------------------------------------------------------

SdkApiImpl& SdkApiImpl::GetInstance() {
  static SdkApiImpl instance;
  return instance;
}

SdkApiImpl::SdkApiImpl() : logger_(SdkLogger::GetInstance()) {
  constexpr const char* kFunction = "SdkApiImpl::SdkApiImpl";
  try {
    configuration_.reset(new SdkConfiguration());
    handler_.reset(new SdkConfigurationHandler(configuration_.get()));
    sessions_.reset(new SdkSessionContainer());
  } catch (const std::exception& e) {
    logger_.Log(kLogError, kLogSdk, kFunction, "%s", e.what());
    non_operational_ = true;
  } catch (...) {
    logger_.Log(kLogError, kLogSdk, kFunction, "An unknown exception has occurred during initialization!");
    non_operational_ = true;
  }
  if (non_operational_) {
    logger_.Log(kLogCritical, kLogSdk, kFunction,
                "getting in to non - operational state.You must restart SDK!");
  }
}

// The registry goes first (sessions may still log), then the handler, then
// the configuration: the members' reverse order.
SdkApiImpl::~SdkApiImpl() = default;

template <typename... Handlers, typename Work>
int32_t SdkApiImpl::Guarded(const char* function, ExitLine exit_line, Work&& work) {
  int32_t status = kSdkUnrecoverable;
  bool fatal = false;
  try {
    if (non_operational_.load(std::memory_order_acquire)) {
      throw grv::sdk_unrecoverable_error(kInvalidStateMessage);
    }
    status = TypedHandlers<Handlers...>::Run(work, function);
  } catch (const grv::sdk_unrecoverable_error& e) {
    logger_.Log(kLogCritical, kLogSdk, function, "%s", e.what());
    fatal = true;
  } catch (const std::exception& e) {
    logger_.Log(kLogCritical, kLogSdk, function, "An error has occurred! Inner message: %s", e.what());
    fatal = true;
  } catch (...) {
    logger_.Log(kLogCritical, kLogSdk, function, "An unknown error has occurred!");
    fatal = true;
  }
  if (fatal) {
    non_operational_.store(true, std::memory_order_release);
    status = kSdkUnrecoverable;
  }
  switch (exit_line) {
    case ExitLine::kCompact:
      logger_.Log(kLogVerbose, kLogSdk, function, "return=%d", status);
      break;
    case ExitLine::kSpaced:
      logger_.Log(kLogInfo, kLogSdk, function, "return = %d", status);
      break;
    case ExitLine::kCapitalised:
      logger_.Log(kLogInfo, kLogSdk, function, "Return = %d", status);
      break;
  }
  return status;
}

int32_t SdkApiImpl::IZubSetAttribute(uint32_t attribute_id, const char* value) {
  constexpr const char* kFunction = "SdkApiImpl::IZubSetAttribute";
  if (value != nullptr && strnlen(value, kMaxAttributeValueLength) >= kMaxAttributeValueLength) {
    logger_.Log(kLogError, kLogSdk, kFunction,
                "Too large argument passed to set attribute method! (attribute_id = %d)",
                LogInt(attribute_id));
    return kSdkInvalidArgument;
  }
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(attribute_id = %d, value = %s)", LogInt(attribute_id),
              value != nullptr ? value : "");
  return Guarded<OnInvalidArgument>(kFunction, ExitLine::kCompact, [&] {
    std::lock_guard<std::mutex> lock(configuration_mutex_);
    handler_->SetAttribute(attribute_id, value);
    return kSdkSuccess;
  });
}

int32_t SdkApiImpl::IZubGetAttribute(uint32_t attribute_id, const char** value) {
  constexpr const char* kFunction = "SdkApiImpl::IZubGetAttribute";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(attribute_id = %d)", LogInt(attribute_id));
  return Guarded<OnInvalidArgument>(kFunction, ExitLine::kCompact, [&] {
    if (value == nullptr) {
      constexpr const char* kNullOutput = "Reference to the output cannot be NULL";
      logger_.Log(kLogError, kLogSdk, "SdkConfigurationHandler::GetAttribute", "%s", kNullOutput);
      throw grv::invalid_argument(kNullOutput);
    }
    // The version is the only readable attribute; *value stays as it was
    // for any other id.
    if (attribute_id != kAttrSdkApiVersion) throw grv::invalid_argument("Unknown attribute id");
    *value = kSdkApiVersion;
    return kSdkSuccess;
  });
}

int32_t SdkApiImpl::IZubSetBinAttribute(uint32_t attribute_id, const void* record) {
  constexpr const char* kFunction = "SdkApiImpl::IZubSetBinAttribute";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(attribute_id = %d)", LogInt(attribute_id));
  return Guarded<OnInternalError, OnInvalidArgument>(kFunction, ExitLine::kCompact, [&] {
    std::lock_guard<std::mutex> lock(configuration_mutex_);
    handler_->SetAttribute(attribute_id, record);
    return kSdkSuccess;
  });
}

int32_t SdkApiImpl::IZubInitSession(uint32_t* session_id) {
  constexpr const char* kFunction = "SdkApiImpl::IZubInitSession";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "Session Initialization");
  return Guarded<>(kFunction, ExitLine::kCompact, [&] {
    if (session_id == nullptr) {
      // Nothing to report an id through: refused without touching the SDK's state.
      logger_.Log(kLogError, kLogSdk, kFunction, "Pointer to session id cannot be null");
      return kSdkInvalidArgument;
    }
    *session_id = 0;
    std::shared_ptr<SdkSession> session;
    uint32_t id = 0;
    try {
      {
        std::lock_guard<std::mutex> lock(configuration_mutex_);
        session.reset(CreateSdkSession(*configuration_));
      }
      if (session) id = sessions_->Add(session);
    } catch (const std::bad_alloc&) {
      // The registry's own bookkeeping ran out of memory: as for the session.
    }
    if (id == 0) {
      logger_.Log(kLogError, kLogSdk, kFunction,
                  "Can not create SdkSession because of bad_alloc exception.");
      return kSdkNotAllocated;
    }
    *session_id = id;
    logger_.Log(kLogVerbose, kLogSdk, kFunction, "new session_id = %d", LogInt(id));
    return kSdkSuccess;
  });
}

void SdkApiImpl::IZubDestroySession(uint32_t session_id) {
  constexpr const char* kFunction = "SdkApiImpl::IZubDestroySession";
  logger_.Log(kLogInfo, kLogSdk, kFunction, "Destroying session (id = %d)", LogInt(session_id));
  if (non_operational_.load(std::memory_order_acquire)) {
    logger_.Log(kLogCritical, kLogSdk, kFunction, "%s", kInvalidStateMessage);
    return;
  }
  // Destroyed here, outside the registry's lock, or by the last call still
  // inside it.
  sessions_->Remove(session_id).reset();
}

int32_t SdkApiImpl::IZubReset(uint32_t session_id, uint32_t component) {
  constexpr const char* kFunction = "SdkApiImpl::IZubReset";
  logger_.Log(kLogInfo, kLogSdk, kFunction, "session_id = %d, component = %d", LogInt(session_id),
              LogInt(component));
  return Guarded<On<grv::invalid_argument, kSdkNotAllocated>, OnInvalidSession>(
      kFunction, ExitLine::kCapitalised, [&] {
        sessions_->GetSession(session_id)->Reset(component);
        return kSdkSuccess;
      });
}

int32_t SdkApiImpl::IZubInit(uint32_t session_id, uint32_t component) {
  constexpr const char* kFunction = "SdkApiImpl::IZubInit";
  logger_.Log(kLogInfo, kLogSdk, kFunction, "(session_id = %d, component = %d)", LogInt(session_id),
              LogInt(component));
  return Guarded<OnNotAllocated, OnInvalidSession>(kFunction, ExitLine::kSpaced, [&] {
    sessions_->GetSession(session_id)->Init(component);
    return kSdkSuccess;
  });
}

int32_t SdkApiImpl::IZubSetModel(uint32_t session_id, const void* record) {
  constexpr const char* kFunction = "SdkApiImpl::IZubSetModel";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(session_id = %d", LogInt(session_id));
  return Guarded<OnInternalError, OnInvalidSession, On<grv::not_allocated, kSdkConstraintsExceeded>,
                 On<grv::invalid_operation, kSdkInvalidOperation>>(
      kFunction, ExitLine::kCompact, [&] {
        sessions_->GetSession(session_id)->SetModel(record);
        return kSdkSuccess;
      });
}

int32_t SdkApiImpl::IZubSetModelThreshold(uint32_t session_id, uint16_t model_index, float threshold) {
  constexpr const char* kFunction = "SdkApiImpl::IZubSetModelThreshold";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(session_id = %d)", LogInt(session_id));
  return Guarded<OnNotAllocated, OnInvalidArgument, OnInvalidSession>(
      kFunction, ExitLine::kCompact, [&] {
        // The decoder's threshold and the stored one that later rebuilds apply.
        sessions_->GetSession(session_id)->SetModelThreshold(model_index, threshold);
        return kSdkSuccess;
      });
}

int32_t SdkApiImpl::IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame) {
  constexpr const char* kFunction = "SdkApiImpl::IZubFeedAudioFrame";
  logger_.Log(kLogDebug, kLogSdk, kFunction, "(session_id = %d)", LogInt(session_id));
  return Guarded<OnInvalidSession, OnInvalidArgument, On<grv::not_configured, kSdkNotConfigured>,
                 OnNotAllocated, On<grv::invalid_operation, kSdkInvalidOperation>,
                 On<grv::constraints_exceeded, kSdkConstraintsExceeded>>(
      kFunction, ExitLine::kCompact, [&] {
        const std::shared_ptr<SdkSession> session = sessions_->GetSession(session_id);
        if (session->flush_mode()) {
          throw grv::invalid_operation(
              "Cannot feed with frames while flush mode is active. Please reinitialize session");
        }
        if (frame == nullptr) {
          logger_.Log(kLogError, kLogSdk, "AudioFrameValidator::IsValid", "frame is null");
          throw grv::invalid_argument("Audio frame is not valid");
        }
        session->Feed(frame);
        return kSdkSuccess;
      });
}

int32_t SdkApiImpl::IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size) {
  constexpr const char* kFunction = "SdkApiImpl::IZubGetScores";
  logger_.Log(kLogDebug, kLogSdk, kFunction, "(session_id = %d)", LogInt(session_id));
  return Guarded<OnInvalidSession, OnInvalidArgument, OnIncorrectSize>(
      kFunction, ExitLine::kCompact, [&] {
        const std::shared_ptr<SdkSession> session = sessions_->GetSession(session_id);
        return ReadStatus(GetResults(session->output_providers().GetScoreProvider(), buffer, size));
      });
}

int32_t SdkApiImpl::IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer,
                                     uint32_t* size) {
  constexpr const char* kFunction = "SdkApiImpl::IZubGetIntOutput";
  logger_.Log(kLogDebug, kLogSdk, kFunction, "(session_id = %d, type = %d)", LogInt(session_id),
              LogInt(type));
  return Guarded<OnInvalidSession, OnInvalidArgument, OnNotAllocated, OnIncorrectSize,
                 On<grv::invalid_operation, kSdkInvalidOutputOperation>>(
      kFunction, ExitLine::kCompact, [&] {
        const std::shared_ptr<SdkSession> session = sessions_->GetSession(session_id);
        return ReadStatus(GetResults(*session, type, buffer, size));
      });
}

int32_t SdkApiImpl::IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer,
                                       uint32_t* size) {
  constexpr const char* kFunction = "SdkApiImpl::IZubGetFloatOutput";
  logger_.Log(kLogDebug, kLogSdk, kFunction, "(session_id = %d, type = %d)", LogInt(session_id),
              LogInt(type));
  return Guarded<OnInvalidSession, OnInvalidArgument, OnIncorrectSize>(
      kFunction, ExitLine::kCompact, [&] {
        const std::shared_ptr<SdkSession> session = sessions_->GetSession(session_id);
        return ReadStatus(GetResults(session->output_providers().GetFloatProvider(type), buffer, size));
      });
}

int32_t SdkApiImpl::IZubFlush(uint32_t session_id) {
  constexpr const char* kFunction = "SdkApiImpl::IZubFlush";
  logger_.Log(kLogVerbose, kLogSdk, kFunction, "(session_id = %d)", LogInt(session_id));
  return Guarded<OnInvalidSession>(kFunction, ExitLine::kCompact, [&] {
    return sessions_->GetSession(session_id)->Flush() ? kSdkSuccess : kSdkNoData;
  });
}
