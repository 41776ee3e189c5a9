// The simple name service over scripted providers: results of providers
// signalling together, long provider lists, providers dropping out or never
// starting, time-outs, buffer sizes, End's statuses, the two faces with the
// control-block dispatch, and registrations.
#include "fake_nsp.h"
#include "fresh_child.h"
#include "internal.h"
#include "registry_fixture.h"
#include "tallis_test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tallistest;
using fakensp::Answer;
using fakensp::Fake;
using fakensp::Script;

class sns : public cvplugintest::RegistryTest {};

// Ten million units of 100 ns make one second, so kSecond / 10 is 100 ms. The longest wait used
// here, 5 * kSecond = 50,000,000, fits well within 32 bits.
constexpr UINT32 kSecond = 10000000; // 100-ns units

// Collects the addresses of one result as text. The walk gets the size of the whole buffer, not
// the number of bytes the provider wrote.
std::vector<std::string> Addresses(const std::vector<UINT8> &buffer) {
  std::vector<std::string> out;
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, buffer.data(), static_cast<UINT32>(buffer.size()));
  PLSockaddr entry;
  while (NspNextAddress(&walk, &entry)) {
    out.push_back(Dotted(entry));
  }
  return out;
}

Script Answers(std::vector<Answer> answers) {
  Script s;
  s.answers = std::move(answers);
  return s;
}

// Holds everything one lookup needs between its calls. It has no destructor, so a test must call
// End itself or release the service instance. End passes the current length of `policies`, so
// adding an entry after Begin changes what End is told.
struct Lookup {
  ISNS *sns;
  std::vector<NSPPolicy> policies;
  NSPServiceInfo query{};
  HANDLE handle = nullptr;
  std::vector<UINT8> buffer = std::vector<UINT8>(1024);

  Lookup(ISNS *s, const std::vector<Fake *> &fakes) : sns(s) {
    // Name spaces count up from 100 in the order of the fakes, so the second provider of a lookup
    // is always 101.
    for (size_t i = 0; i < fakes.size(); ++i) {
      policies.push_back(fakes[i]->Policy(static_cast<UINT32>(100 + i)));
    }
    query.size = 120;
  }
  KSSTATUS Begin() {
    return sns->lpVtbl->SnsLookupServiceBegin(sns, static_cast<UINT32>(policies.size()),
                                              policies.data(), &query, nullptr, 0x100, &handle);
  }
  KSSTATUS Next(UINT32 timeout, UINT32 *size = nullptr) {
    // Without a size from the caller, each call offers the full buffer through a local variable
    // and the updated value is lost. Tests that check the size pass their own. Every result
    // overwrites the one before.
    UINT32 room = static_cast<UINT32>(buffer.size());
    UINT32 *p = size != nullptr ? size : &room;
    return sns->lpVtbl->SnsLookupServiceNext(sns, handle, timeout, p,
                                             reinterpret_cast<NSPServiceInfo *>(buffer.data()));
  }
  KSSTATUS End() {
    return sns->lpVtbl->SnsLookupServiceEnd(sns, handle, static_cast<UINT32>(policies.size()),
                                            policies.data());
  }
};

TEST_F(sns, ProvidersSignallingTogetherAreReadOneAfterTheOther) {
  InFreshChild([] {
    IKstl *k = Load();
    Fake *a = fakensp::Register(k, Answers({Answer::Ip4({"198.51.100.5"})}));
    Fake *b = fakensp::Register(k, Answers({Answer::Ip4({"198.51.100.6"})}));
    ISNS *s = NewSns();
    Lookup l(s, {a, b});
    // Starts with all bits set, so the check of the upper half below fails if Begin writes only
    // the low 32 bits.
    l.handle = reinterpret_cast<HANDLE>(~uintptr_t{0});
    ASSERT_EQ(l.Begin(), 0u);
    // The whole handle is written: the pool's 32 bits, zero-extended.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.handle) >> 32, 0u);
    // Begin puts each policy's name space into the caller's own query before starting that
    // provider. The first fake therefore saw 100, and 101 is left behind at the end.
    EXPECT_EQ(l.query.nameSpace, 101u); // the last policy's
    EXPECT_EQ(a->Begins().at(0).nameSpace, 100u);
    // Which provider is read first is not fixed, so the results go into a set. Two calls must
    // bring both addresses, one from each provider.
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(l.Next(kSecond), 0u);
      for (const std::string &address : Addresses(l.buffer)) {
        seen.insert(address);
      }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"198.51.100.5", "198.51.100.6"}));
    // Both still live, neither signals: the time runs out.
    EXPECT_EQ(l.Next(kSecond / 10), 10u);
    // End releases the provider instances and gives up the handle; using the same handle again is
    // answered with code 3.
    EXPECT_EQ(l.End(), 0u);
    EXPECT_EQ(fakensp::LiveInstances(), 0);
    EXPECT_EQ(l.End(), Sns(3));
    s->lpVtbl->Release(s);
  });
}

TEST_F(sns, TheEleventhOfTwelveProvidersIsRead) {
  InFreshChild([] {
    IKstl *k = Load();
    std::vector<Fake *> fakes;
    for (int i = 0; i < 12; ++i) {
      // Index 10 is the eleventh provider and the only one with an answer. A wait that covered
      // just the first ten would run out of time without it.
      fakes.push_back(
          fakensp::Register(k, i == 10 ? Answers({Answer::Ip4({"192.0.2.11"})}) : Script{}));
    }
    ISNS *s = NewSns();
    Lookup l(s, fakes);
    ASSERT_EQ(l.Begin(), 0u);
    ASSERT_EQ(l.Next(kSecond), 0u);
    EXPECT_EQ(Addresses(l.buffer), std::vector<std::string>{"192.0.2.11"});
    EXPECT_EQ(l.End(), 0u);
    s->lpVtbl->Release(s);
  });
}

TEST_F(sns, FailingProvidersDropOutOrNeverStart) {
  InFreshChild([] {
    IKstl *k = Load();
    ISNS *s = NewSns();
    {
      // The first answers a failure at once; the second a result later.
      Fake *failing = fakensp::Register(k, Answers({Answer{fakensp::Status(19), {}, 0}}));
      // The delay of 100 ms makes the failing provider answer first. The script holds an address
      // followed by a failure, so this provider delivers once and then drops out.
      Script late = Answers({Answer::Ip4({"198.51.100.9"}), Answer{fakensp::Status(19), {}, 0}});
      late.delayMs = 100;
      Fake *answering = fakensp::Register(k, late);
      Lookup l(s, {failing, answering});
      ASSERT_EQ(l.Begin(), 0u);
      // One call has to deal with both: it drops the failing provider, keeps waiting with the
      // other and returns that one's address. The five seconds leave ample room for the delay.
      ASSERT_EQ(l.Next(5 * kSecond), 0u);
      EXPECT_EQ(Addresses(l.buffer), std::vector<std::string>{"198.51.100.9"});
      // The next answer of the one left ends it: nothing live after a result.
      EXPECT_EQ(l.Next(5 * kSecond), Sns(0x1001));
      EXPECT_EQ(l.End(), 0u);
      // End writes the last status of each provider back into the caller's list, in list order.
      EXPECT_EQ(l.policies[0].status, fakensp::Status(19));
      EXPECT_EQ(l.policies[1].status, fakensp::Status(19));
    }
    {
      // Nothing ever answered: code 0x1002 once all have dropped out.
      Fake *failing = fakensp::Register(k, Answers({Answer{fakensp::Status(11), {}, 0}}));
      Lookup l(s, {failing});
      ASSERT_EQ(l.Begin(), 0u);
      EXPECT_EQ(l.Next(kSecond), Sns(0x1002));
      // A count that does not match leaves the list alone.
      l.policies.push_back(l.policies[0]);
      // The lookup began with one policy and End is now told two. The marker 0x1234 would be
      // overwritten if End stored statuses in spite of the mismatch.
      l.policies[0].status = 0x1234;
      EXPECT_EQ(l.End(), 0u);
      EXPECT_EQ(l.policies[0].status, 0x1234u);
    }
    {
      Script refuse8;
      refuse8.beginStatus = fakensp::Status(8);
      Script refuse9;
      refuse9.beginStatus = fakensp::Status(9);
      Lookup l(s, {fakensp::Register(k, refuse8), fakensp::Register(k, refuse9)});
      // With no provider started, Begin itself fails and fills in the statuses, so there is no End
      // call. The instances it created are already released, as the count of zero shows.
      EXPECT_EQ(l.Begin(), Sns(0x1002));
      EXPECT_EQ(l.policies[0].status, fakensp::Status(8));
      EXPECT_EQ(l.policies[1].status, fakensp::Status(9));
      EXPECT_EQ(fakensp::LiveInstances(), 0);
    }
    {
      // A class nobody serves counts as a provider that did not start.
      GUID nobody = {0xDEAD0001, 0, 0, {0}};
      // Starts with no fakes and adds the policy by hand. The policy points to `nobody`, which has
      // to outlive the call.
      Lookup l(s, {});
      l.policies.push_back(NSPPolicy{&nobody, nullptr, 5, 0});
      EXPECT_EQ(l.Begin(), Sns(0x1002));
      EXPECT_EQ(l.policies[0].status, ORVIK_E_NOT_SERVED);
    }
    s->lpVtbl->Release(s);
  });
}

TEST_F(sns, TimeoutsBufferSizesAndArguments) {
  InFreshChild([] {
    IKstl *k = Load();
    ISNS *s = NewSns();
    {
      Script silent = Answers({Answer::Ip4({"192.0.2.1"})});
      // The provider has an answer ready but never signals it, so Next can only run into its
      // time-out.
      silent.signal = false;
      Lookup l(s, {fakensp::Register(k, silent)});
      ASSERT_EQ(l.Begin(), 0u);
      EXPECT_EQ(l.Next(0), 10u); // at once, no status built
      // A wait of one unit, 100 ns, ends with the same plain code 10 as no wait at all.
      EXPECT_EQ(l.Next(1), 10u);
      // A size of zero and null pointers are refused with code 4, but the lookup stays open: the
      // End below still succeeds.
      UINT32 zero = 0;
      EXPECT_EQ(l.Next(kSecond, &zero), Sns(4));
      EXPECT_EQ(s->lpVtbl->SnsLookupServiceNext(s, l.handle, kSecond, nullptr, nullptr), Sns(4));
      EXPECT_EQ(l.End(), 0u);
      EXPECT_EQ(l.Next(0), Sns(3));
    }
    {
      Answer big = Answer::Ip4({"198.51.100.20"});
      // The provider asks for 500 bytes. Offered 200, it fails with its own status 7 and the size
      // becomes 500; the second call passes that 500, which fits the 1024 bytes really there.
      big.needSize = 500;
      Fake *f = fakensp::Register(k, Answers({big}));
      Lookup l(s, {f});
      ASSERT_EQ(l.Begin(), 0u);
      UINT32 size = 200;
      EXPECT_EQ(l.Next(kSecond, &size), fakensp::Status(7));
      EXPECT_EQ(size, 500u);
      // Still live: the retry with the size reads the result.
      ASSERT_EQ(l.Next(kSecond, &size), 0u);
      EXPECT_EQ(Addresses(l.buffer), std::vector<std::string>{"198.51.100.20"});
      EXPECT_EQ(l.End(), 0u);
    }
    NSPServiceInfo query{};
    HANDLE h = nullptr;
    NSPPolicy none{};
    // Each of these four calls has one bad argument: a count of zero, then a null list, query or
    // handle pointer. None opens a lookup, so none needs an End.
    EXPECT_EQ(s->lpVtbl->SnsLookupServiceBegin(s, 0, &none, &query, nullptr, 0, &h), Sns(4));
    EXPECT_EQ(s->lpVtbl->SnsLookupServiceBegin(s, 1, nullptr, &query, nullptr, 0, &h), Sns(4));
    EXPECT_EQ(s->lpVtbl->SnsLookupServiceBegin(s, 1, &none, nullptr, nullptr, 0, &h), Sns(4));
    EXPECT_EQ(s->lpVtbl->SnsLookupServiceBegin(s, 1, &none, &query, nullptr, 0, nullptr), Sns(4));
    s->lpVtbl->Release(s);

    // A lookup never ended goes with its instance, and so do its providers.
    ISNS *other = NewSns();
    Lookup open(other, {fakensp::Register(k, Answers({Answer::Ip4({"192.0.2.2"})}))});
    ASSERT_EQ(open.Begin(), 0u);
    EXPECT_EQ(fakensp::LiveInstances(), 1);
    // The last reference goes while the lookup is open, which releases the provider as well. From
    // here on `open` holds a stale instance pointer and handle and must not be used.
    EXPECT_EQ(other->lpVtbl->Release(other), 0u);
    EXPECT_EQ(fakensp::LiveInstances(), 0);
  });
}

TEST_F(sns, FacesDispatchAndRegistrations) {
  InFreshChild([] {
    IKstl *k = Load();
    ISNS *s = NewSns();
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(s->lpVtbl->QueryInterface(s, &IID_ILocalRpc, &out), Sns(2));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->lpVtbl->QueryInterface(s, &IID_IUnknown, nullptr), Sns(4));

    void *ioctl = nullptr;
    ASSERT_EQ(s->lpVtbl->QueryInterface(s, &IID_IKernelIoctl, &ioctl), 0u);
    // Asking for the other interface returns the same object with its method table exchanged.
    // Calls through `s` would now reach the wrong table until the direct face is asked for again.
    EXPECT_EQ(ioctl, static_cast<void *>(s));
    // Every holder now sees the control-block face.
    auto *io = static_cast<IIoctl *>(ioctl);
    EXPECT_EQ(reinterpret_cast<IIoctl *>(s)->lpVtbl->SnsIoctlDispatch, &SnsIoctlDispatch);
    KsSnsLookupServiceNext next{};
    next.control.methodId = METHOD_ID_SNS_LOOKUP_SERVICE_NEXT;
    // The dispatch returns 0 even when the method is refused; the outcome of the method is in the
    // status of the control block. This older method number gives code 2, while the numbers ending
    // in _2 below are carried out.
    EXPECT_EQ(io->lpVtbl->SnsIoctlDispatch(io, &next.control), 0u);
    EXPECT_EQ(next.control.status, Sns(2));

    // Methods 5 to 7 run the lookup.
    Fake *f = fakensp::Register(k, Answers({Answer::Ip4({"192.0.2.30"})}));
    NSPPolicy policy = f->Policy(11);
    NSPServiceInfo query{};
    query.size = 120;
    HANDLE h = nullptr;
    KsSnsLookupServiceBegin begin{};
    begin.control.methodId = METHOD_ID_SNS_LOOKUP_SERVICE_BEGIN_2;
    begin.policyCount = 1;
    begin.pPolicy = &policy;
    begin.pNSPQuerySet = &query;
    begin.pHandle = &h;
    EXPECT_EQ(io->lpVtbl->SnsIoctlDispatch(io, &begin.control), 0u);
    ASSERT_EQ(begin.control.status, 0u);
    std::vector<UINT8> buffer(512);
    UINT32 size = 512;
    next.control.methodId = METHOD_ID_SNS_LOOKUP_SERVICE_NEXT_2;
    next.handle = h;
    next.relativeTimeout = kSecond;
    next.pBufferSize = &size;
    next.pNSPResultSet = reinterpret_cast<NSPServiceInfo *>(buffer.data());
    EXPECT_EQ(io->lpVtbl->SnsIoctlDispatch(io, &next.control), 0u);
    EXPECT_EQ(next.control.status, 0u);
    EXPECT_EQ(Addresses(buffer), std::vector<std::string>{"192.0.2.30"});
    KsSnsLookupServiceEnd end{};
    end.control.methodId = METHOD_ID_SNS_LOOKUP_SERVICE_END_2;
    end.handle = h;
    EXPECT_EQ(io->lpVtbl->SnsIoctlDispatch(io, &end.control), 0u);
    EXPECT_EQ(end.control.status, 0u);

    // Back to the direct face, for every holder.
    void *again = nullptr;
    // Puts the direct method table back, which the calls through `s` further down depend on. It
    // also adds a reference, which the releases at the end count.
    ASSERT_EQ(io->lpVtbl->QueryInterface(io, &IID_ISimpleNameService_2, &again), 0u);
    EXPECT_EQ(s->lpVtbl->SnsSetService, &SnsSetService);

    // Registrations: code 13 unless some provider answers otherwise.
    Fake *n1 = fakensp::Register(k, Script{});
    Fake *n2 = fakensp::Register(k, Script{});
    Script yes;
    yes.setStatus = 0;
    Fake *y = fakensp::Register(k, yes);
    NSPServiceInfo reg{};
    reg.size = 120;
    std::vector<NSPPolicy> all13 = {n1->Policy(1), n2->Policy(2)};
    // Both providers answer 13 in their own facility. The list keeps those words, while the call
    // returns code 13 in the service's facility.
    EXPECT_EQ(s->lpVtbl->SnsSetService(s, 2, all13.data(), &reg, nullptr, 1, 0), Sns(13));
    EXPECT_EQ(all13[0].status, fakensp::Status(13));
    // The one provider that accepts stands in the middle, so the result cannot come from looking
    // at only the first or the last answer.
    std::vector<NSPPolicy> mixed = {n1->Policy(1), y->Policy(2), n2->Policy(3)};
    EXPECT_EQ(s->lpVtbl->SnsSetService(s, 3, mixed.data(), &reg, nullptr, 1, 0), 0u);
    EXPECT_EQ(s->lpVtbl->SnsSetService(s, 3, mixed.data(), nullptr, nullptr, 1, 0), Sns(4));
    EXPECT_EQ(fakensp::LiveInstances(), 0);

    // Three references: creation, the two successful QueryInterface calls.
    EXPECT_EQ(s->lpVtbl->Release(s), 2u);
    EXPECT_EQ(s->lpVtbl->Release(s), 1u);
    EXPECT_EQ(s->lpVtbl->Release(s), 0u);
  });
}

} // namespace
