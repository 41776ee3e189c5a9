// Helpers of the portis tests that link its internal library: the module
// started in the calling (fresh) process, broker instances, and handlers
// that record what the broker tells them.
#pragma once

#include "internal.h"
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portistest {

// Chooses kstl as the plug-in list and runs portis' module start through its
// DllGetClassObject. Call in a fresh child, after the interfaces the test
// wants at load time are up.
inline void StartPortis() {
  if (!plugintest::PluginsChosen()) {
    plugintest::UsePlugins({KSTL_SO_PATH});
  }
  void *cf = nullptr;
  ASSERT_EQ(DllGetClassObject(&CLSID_TransportBroker, &IID_IClassFactory, &cf), 0u);
  ASSERT_EQ(cf, &iBrokerClassFactory);
  reinterpret_cast<ORVIK_IClassFactory *>(cf)->lpVtbl->Release(
      reinterpret_cast<ORVIK_IClassFactory *>(cf));
}

inline ORVIK_IClassFactory *Factory(CFInstance *factory) {
  return reinterpret_cast<ORVIK_IClassFactory *>(factory);
}

// A new broker instance (count 1) from the broker's factory; the module must
// have started.
inline ITB *NewBroker() {
  void *out = nullptr;
  ORVIK_IClassFactory *cf = Factory(&iBrokerClassFactory);
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ITransportBroker_1, &out), 0u);
  return static_cast<ITB *>(out);
}

// The dotted form of a transport address's IPv4 address.
inline std::string AddressText(const PLSockaddr *address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address->Sockaddr.Ip4.sin_addr, text, sizeof text);
  return text;
}

// A transport address for `dotted` as the broker records interfaces.
inline PLSockaddr InterfaceAddress(const char *dotted) {
  PLSockaddr address{};
  address.Sock = PLSktType{2, 0, 0};
  address.SockaddrMax = 16;
  address.SockaddrLen = 16;
  address.Sockaddr.Ip4.sin_family = 2;
  inet_pton(AF_INET, dotted, address.Sockaddr.Ip4.sin_addr);
  return address;
}

// Every address the broker knows, in pool order.
inline std::vector<std::string> KnownInterfaces(ITB *broker) {
  std::vector<std::string> known;
  HANDLE scan = nullptr;
  PLSockaddr address{};
  while (broker->lpVtbl->EnumNetworkInterfaces(broker, &scan, &address) == 0) {
    known.push_back(AddressText(&address));
  }
  return known;
}

// The number of rescans run so far.
inline UINT32 Rescans() {
  return __atomic_load_n(&netIfChangeCycle, __ATOMIC_ACQUIRE);
}

// One notification as a handler saw it.
struct Notification {
  UINT32 code;
  PLSockaddr address; // a copy: the broker's is valid only during the call
  std::thread::id thread;
  std::string Text() const { return AddressText(&address); }
};

// Handlers are plain functions without a context, so each recording slot
// has its own. Besides the calls, a slot keeps a view: the set of addresses
// reported up and not down since the last Reset, and notes every report
// that contradicts it (an up for an address already up, a down for one not
// up).
class Handlers {
public:
  static constexpr int kSlots = 8;

  static PFN_TRANNOTIFICATION Get(int slot) { return Table()[slot]; }

  static std::vector<Notification> Calls(int slot) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().slots[slot].calls;
  }
  static std::set<std::string> View(int slot) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().slots[slot].view;
  }
  static std::vector<std::string> Contradictions(int slot) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().slots[slot].contradictions;
  }
  static void Reset(int slot) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().slots[slot] = Slot{};
  }
  // The calls of `slot` for one address, as "up"/"down" words.
  static std::vector<std::string> History(int slot, const std::string &address) {
    std::vector<std::string> words;
    for (const Notification &n : Calls(slot)) {
      if (n.Text() == address) {
        words.push_back(n.code == CTL_IF_UP_NOTIFICATION_CODE ? "up" : "down");
      }
    }
    return words;
  }

private:
  struct Slot {
    std::vector<Notification> calls;
    std::set<std::string> view;
    std::vector<std::string> contradictions;
  };
  struct Shared {
    std::mutex mutex;
    Slot slots[kSlots];
  };
  static Shared &State() {
    static Shared shared;
    return shared;
  }

  template <int N> static void Record(UINT32 code, NotificationInfo *info) {
    Notification n{code, *info->IFUpInfo.pInterfaceAddress, std::this_thread::get_id()};
    const std::string text = n.Text();
    std::lock_guard<std::mutex> lock(State().mutex);
    Slot &slot = State().slots[N];
    slot.calls.push_back(n);
    if (code == CTL_IF_UP_NOTIFICATION_CODE) {
      if (!slot.view.insert(text).second) {
        slot.contradictions.push_back("up twice: " + text);
      }
    } else if (code == CTL_IF_DN_NOTIFICATION_CODE) {
      if (slot.view.erase(text) == 0) {
        slot.contradictions.push_back("down while not up: " + text);
      }
    } else {
      slot.contradictions.push_back("unknown code " + std::to_string(code));
    }
  }

  static const PFN_TRANNOTIFICATION *Table() {
    static const PFN_TRANNOTIFICATION table[kSlots] = {Record<0>, Record<1>, Record<2>, Record<3>,
                                                       Record<4>, Record<5>, Record<6>, Record<7>};
    return table;
  }
};

} // namespace portistest
