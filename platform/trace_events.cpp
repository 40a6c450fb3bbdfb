/*
 * Implements an in-process tracing service in which providers, session enablements and recorded
 * events share one Bus under one mutex. Registering a provider or changing an enablement updates
 * the Bus under the lock, gathers the callbacks to run, and runs them after the lock is released.
 * EventWrite matches the writer's provider id against the enablements and stores a copy of the
 * event for each session whose filter it passes, until that session takes it or is destroyed.
 */
#include "platform/trace_events.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

bool operator==(const ProviderId& a, const ProviderId& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

namespace {

struct Provider {
  RegistrationHandle handle;
  ProviderId id;
  EnableCallback callback;
  void* context;
};

// What one session asked of one provider. The session pointer serves only as an identity to
// compare and is never dereferenced here.
struct Enablement {
  TraceSession* session;
  ProviderId provider;
  uint8_t level;
  uint64_t match_any;
  uint64_t match_all;
};

// A copy of all that a callback needs, so it can run once the lock is gone, when the Bus vectors
// may already have changed.
struct Notification {
  EnableCallback callback;
  ProviderId id;
  void* context;
  uint32_t code;
  uint8_t level;
  uint64_t match_any;
  uint64_t match_all;
};

// The tracing service's state. Never destroyed, so providers may unregister
// from static destructors at exit.
struct Bus {
  // Guards every other member.
  std::mutex mutex;
  // Starts at 1, so 0 is never handed out as a handle.
  RegistrationHandle next_handle = 1;
  std::vector<Provider> providers;
  std::vector<Enablement> enablements;
  std::vector<std::pair<TraceSession*, RecordedEvent>> events;
};

Bus& GetBus() {
  static Bus* bus = new Bus;
  return *bus;
}

// The service calls enable callbacks on a thread of its own, outside its lock.
void Notify(const std::vector<Notification>& notifications) {
  for (const Notification& n : notifications) {
    // Joined at once, so callbacks run one by one and have finished when the caller returns. Were
    // the mutex still held here, a callback that writes an event would wait for it while this
    // thread waits for the callback.
    std::thread([n] {
      n.callback(&n.id, n.code, n.level, n.match_any, n.match_all, nullptr, n.context);
    }).join();
  }
}

// Level 0 lets every level through; otherwise 3 accepts levels up to 3 and refuses 4. A keyword of
// 0 skips the keyword test. With match_any 6 and match_all 2, keyword 2 passes, while 4 fails
// because it lacks bit 2.
bool Passes(const Enablement& e, const EventDescriptor& d) {
  if (e.level != 0 && d.level > e.level) return false;
  if (d.keyword == 0) return true;
  return (d.keyword & e.match_any) != 0 && (d.keyword & e.match_all) == e.match_all;
}

}  // namespace

uint32_t EventRegister(const ProviderId* provider, EnableCallback callback, void* callback_context,
                       RegistrationHandle* handle) {
  if (provider == nullptr || handle == nullptr) return kTraceInvalidParameter;
  Bus& bus = GetBus();
  std::vector<Notification> pending;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    *handle = bus.next_handle++;
    // The handle is stored before any callback runs, so a callback can already use it.
    bus.providers.push_back({*handle, *provider, callback, callback_context});
    if (callback != nullptr) {
      // Sessions may have enabled this id before it was registered; the callback runs once for
      // each of them.
      for (const Enablement& e : bus.enablements) {
        if (e.provider == *provider) {
          pending.push_back({callback, *provider, callback_context, kTraceControlEnable, e.level,
                             e.match_any, e.match_all});
        }
      }
    }
  }
  Notify(pending);
  return kTraceSuccess;
}

uint32_t EventUnregister(RegistrationHandle handle) {
  Bus& bus = GetBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  auto it = std::find_if(bus.providers.begin(), bus.providers.end(),
                         [handle](const Provider& p) { return p.handle == handle; });
  if (it == bus.providers.end()) return kTraceInvalidHandle;
  // Enablements stay, so registering the same id again brings its callback the enable notice anew.
  bus.providers.erase(it);
  return kTraceSuccess;
}

uint32_t EventWrite(RegistrationHandle handle, const EventDescriptor* descriptor, uint32_t item_count,
                    const EventDataItem* items) {
  if (descriptor == nullptr || (item_count != 0 && items == nullptr)) return kTraceInvalidParameter;
  Bus& bus = GetBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  auto it = std::find_if(bus.providers.begin(), bus.providers.end(),
                         [handle](const Provider& p) { return p.handle == handle; });
  if (it == bus.providers.end()) return kTraceInvalidHandle;
  // Success is returned even if no session accepts the event; two accepting sessions each get
  // their own copy.
  for (const Enablement& e : bus.enablements) {
    if (!(e.provider == it->id) || !Passes(e, *descriptor)) continue;
    RecordedEvent event{it->id, *descriptor, {}};
    for (uint32_t i = 0; i < item_count; ++i) {
      const uint8_t* bytes = static_cast<const uint8_t*>(items[i].data);
      // The bytes are copied, so the caller may reuse its buffers after the call.
      event.items.emplace_back(bytes, bytes + items[i].size);
    }
    bus.events.emplace_back(e.session, std::move(event));
  }
  return kTraceSuccess;
}

// A session has no data members: its state lives in the Bus under its address, which is why it
// cannot be copied.
TraceSession::TraceSession() = default;

TraceSession::~TraceSession() {
  Bus& bus = GetBus();
  // The ids are copied out first because DisableProvider takes the same non-recursive mutex and
  // alters the enablement list.
  std::vector<ProviderId> enabled;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    for (const Enablement& e : bus.enablements) {
      if (e.session == this) enabled.push_back(e.provider);
    }
  }
  for (const ProviderId& id : enabled) DisableProvider(id);
  std::lock_guard<std::mutex> lock(bus.mutex);
  // Events go last: with the enablements removed, later writes cannot queue more under this
  // address.
  bus.events.erase(std::remove_if(bus.events.begin(), bus.events.end(),
                                  [this](const auto& e) { return e.first == this; }),
                   bus.events.end());
}

void TraceSession::EnableProvider(const ProviderId& provider, uint8_t level, uint64_t match_any_keyword,
                                  uint64_t match_all_keyword) {
  Bus& bus = GetBus();
  std::vector<Notification> pending;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    // A repeated enable overwrites the earlier entry, so a session has at most one per provider
    // and receives an event only once.
    auto it = std::find_if(bus.enablements.begin(), bus.enablements.end(), [&](const Enablement& e) {
      return e.session == this && e.provider == provider;
    });
    if (it == bus.enablements.end()) {
      bus.enablements.push_back({this, provider, level, match_any_keyword, match_all_keyword});
    } else {
      *it = {this, provider, level, match_any_keyword, match_all_keyword};
    }
    for (const Provider& p : bus.providers) {
      if (p.id == provider && p.callback != nullptr) {
        pending.push_back({p.callback, p.id, p.context, kTraceControlEnable, level, match_any_keyword,
                           match_all_keyword});
      }
    }
  }
  Notify(pending);
}

void TraceSession::DisableProvider(const ProviderId& provider) {
  Bus& bus = GetBus();
  std::vector<Notification> pending;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto& list = bus.enablements;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Enablement& e) { return e.session == this && e.provider == provider; }),
               list.end());
    for (const Provider& p : bus.providers) {
      if (p.id == provider && p.callback != nullptr) {
        pending.push_back({p.callback, p.id, p.context, kTraceControlDisable, 0, 0, 0});
      }
    }
  }
  Notify(pending);
}

// Events come out in the order they were written, and a second call with no writes in between
// returns an empty vector.
std::vector<RecordedEvent> TraceSession::TakeEvents() {
  Bus& bus = GetBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  std::vector<RecordedEvent> mine;
  auto keep = bus.events.begin();
  for (auto it = bus.events.begin(); it != bus.events.end(); ++it) {
    if (it->first == this) {
      mine.push_back(std::move(it->second));
    } else {
      *keep++ = std::move(*it);
    }
  }
  bus.events.erase(keep, bus.events.end());
  return mine;
}

}  // namespace platform
