/*
 * Drives one name-space provider through a fixed series of calls and checks the status words, the
 * event and the bytes it returns. CheckProviderContract first gives Begin bad arguments, then
 * takes one lookup through the size query, a short buffer, an exact buffer and End, each step
 * using the handle or size from an earlier one. CheckResultLayout walks the bytes of the exact
 * buffer. The status ring is cleared before a call that should succeed and read straight after it
 * on the same thread, because entries are filtered by thread.
 */
#include "nsp_contract.h"

#include "orvik_testhooks.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace nsptest {

namespace {

// Copies instead of dereferencing, because the checked buffer starts at an odd address and its
// fields may be misaligned.
template <class T> T Load(const UINT8 *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Compares integers in an order that cannot wrap: the start first, then the offset, then the room
// left. With size 136 and p at offset 130, 6 bytes remain, so a request for 20 fails; a null p
// fails the first test.
bool Inside(const UINT8 *buffer, UINT32 size, const void *p, UINT32 bytes) {
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const auto at = reinterpret_cast<uintptr_t>(p);
  return at >= start && at - start <= size && size - (at - start) >= bytes;
}

// Owns one event for the length of a check. A failed allocation is only recorded here;
// CheckProviderContract stops if the handle is null.
struct Event {
  IKstl *k;
  HANDLE h = nullptr;
  explicit Event(IKstl *kstl) : k(kstl) {
    EXPECT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &h), 0u);
  }
  ~Event() {
    if (h != nullptr) {
      k->lpVtbl->KsoDestroyEvent(k, h);
    }
  }
  // True when signalled within `micros` (0: already signalled).
  bool Wait(INT64 micros) const { return k->lpVtbl->KsoWaitForSingleEvent(k, h, micros) == 0; }
};

} // namespace

void ClearRing() {
  OrvikTestClearStatusRing();
}

std::vector<KSSTATUS> RingWordsOfThisThread() {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  // The vector starts at the ring's full size and is cut to the number of records the snapshot
  // returned.
  records.resize(OrvikTestSnapshotStatusRing(records.data(), records.size()));
  const auto self = static_cast<UINT64>(syscall(SYS_gettid));
  std::vector<KSSTATUS> words;
  for (const OrvikTestStatusRecord &r : records) {
    if (r.thread == self) {
      words.push_back(r.word);
    }
  }
  return words;
}

::testing::AssertionResult CheckResultLayout(const UINT8 *buffer, UINT32 size, UINT32 nameSpace,
                                             const GUID &providerId, UINT32 reserve) {
  // 136 is the 120-byte head plus the 16-byte provider identifier; past this check the loads at
  // fixed offsets stay inside the buffer.
  if (size < 136) {
    return ::testing::AssertionFailure() << "a result is at least 136 bytes, not " << size;
  }
  if (Load<UINT32>(buffer) != 120) {
    return ::testing::AssertionFailure() << "head size " << Load<UINT32>(buffer);
  }
  if (Load<UINT32>(buffer + offsetof(NSPServiceInfo, nameSpace)) != nameSpace) {
    return ::testing::AssertionFailure()
           << "name space " << Load<UINT32>(buffer + offsetof(NSPServiceInfo, nameSpace));
  }
  // The pointer must be the absolute address inside this very buffer, so an offset or a pointer to
  // the provider's own copy fails.
  if (Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pProviderId)) != buffer + 120 ||
      std::memcmp(buffer + 120, &providerId, sizeof(GUID)) != 0) {
    return ::testing::AssertionFailure() << "the provider identifier is not at 120";
  }
  // From here `at` marks where the next part has to start. Optional parts move it only when
  // present, so a gap or an overlap shows up as a mismatch at the next part or at the end.
  const UINT8 *at = buffer + 136;
  const auto *klass = Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pServiceClassId));
  if (klass != nullptr) {
    if (klass != at) {
      return ::testing::AssertionFailure() << "the class is not at 136";
    }
    // The class bytes are not read, so no bounds check is needed: a 136-byte result with a class
    // moves `at` to 152 and fails the end check.
    at += sizeof(GUID);
  }
  const UINT32 count = Load<UINT32>(buffer + offsetof(NSPServiceInfo, addrInfoCount));
  const auto *entries = Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pAddrInfo));
  if ((count == 0) != (entries == nullptr)) {
    return ::testing::AssertionFailure()
           << "addrInfoCount " << count << " with pAddrInfo " << static_cast<const void *>(entries);
  }
  if (entries != nullptr) {
    if (entries != at) {
      return ::testing::AssertionFailure() << "the entries do not follow at " << (at - buffer);
    }
    for (UINT32 i = 0; i < count; ++i) {
      // The 20-byte head must be inside before SockaddrMax can be read from it; the whole entry is
      // checked once its length is known.
      if (!Inside(buffer, size, at, 20)) {
        return ::testing::AssertionFailure() << "entry " << i << " head outside the result";
      }
      const INT32 max = Load<INT32>(at + offsetof(PLSockaddr, SockaddrMax));
      // Negative values are ruled out before the cast to unsigned. With SockaddrMax 16 an entry
      // takes 36 bytes, so two entries starting at 136 end at 208.
      if (max < 0 || max > 32 || !Inside(buffer, size, at, 20 + static_cast<UINT32>(max))) {
        return ::testing::AssertionFailure() << "entry " << i << " SockaddrMax " << max;
      }
      at += 20 + max;
    }
    // The reserve counts only when there are entries; without them the name descriptor follows the
    // identifier or the class directly.
    at += reserve;
  }
  const auto *name =
      Load<const UINT8 *>(buffer + offsetof(NSPServiceInfo, pDescServiceInstanceName));
  if (name != nullptr) {
    if (name != at || !Inside(buffer, size, name, sizeof(NameDescriptor))) {
      return ::testing::AssertionFailure() << "the name descriptor is not at " << (at - buffer);
    }
    const NameDescriptor d = Load<NameDescriptor>(name);
    // The name's bytes must follow the descriptor at once, and its two lengths must agree.
    if (d.pName != name + sizeof(NameDescriptor) || d.nameLength != d.bufferSize ||
        d.nameFormat != 0 || d.codePage != 0 || d.countryCode != 0) {
      return ::testing::AssertionFailure() << "the name descriptor is malformed";
    }
    if (d.stringType != 1 && d.stringType != 2) {
      return ::testing::AssertionFailure() << "string type " << d.stringType;
    }
    // The name itself is not read; a length that runs past the result or stops short of it fails
    // the comparison below.
    at = name + sizeof(NameDescriptor) + d.nameLength;
  }
  if (at != buffer + size) {
    return ::testing::AssertionFailure()
           << "the parts end at " << (at - buffer) << ", the result at " << size;
  }
  // Every other pointer of the head is 0.
  for (size_t offset :
       {offsetof(NSPServiceInfo, pVersion), offsetof(NSPServiceInfo, pDescComment),
        offsetof(NSPServiceInfo, pDescContext), offsetof(NSPServiceInfo, pAfProtocols),
        offsetof(NSPServiceInfo, pDescQueryString), offsetof(NSPServiceInfo, pAttributes)}) {
    if (Load<const void *>(buffer + offset) != nullptr) {
      return ::testing::AssertionFailure() << "the head's pointer at " << offset << " is set";
    }
  }
  return ::testing::AssertionSuccess();
}

void CheckProviderContract(const ProviderContract &c) {
  // ASSERT leaves only this function, so the caller's test goes on after a fatal failure here.
  ASSERT_NE(c.provider, nullptr);
  ASSERT_NE(c.kstl, nullptr);
  ASSERT_NE(c.query, nullptr);
  const INSPVtbl &vt = *c.provider->lpVtbl;
  // Builds the whole expected word, so the right code under another facility still fails.
  auto word = [&](UINT32 code) { return KsStatusMake(3, c.facility, code); };
  Event event(c.kstl);
  ASSERT_NE(event.h, nullptr);

  // Begin's checks, in order: each row would also fail a later check.
  {
    // A copy, so that the changed fields do not reach the caller's query; the pointers in it still
    // lead to the same data.
    NSPServiceInfo query = *c.query;
    HANDLE h = nullptr;
    // Flag 0x2 on its own earns code 8, so code 4 shows that the missing query was noticed before
    // the flag was looked at.
    EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, nullptr, c.classInfo, 0x2, event.h, &h),
              word(4));
    // 119 and 121 sit on either side of the accepted 120, so both a "too small" and a "too large"
    // test are needed to pass.
    for (UINT32 size : {0u, 119u, 121u}) {
      query.size = size;
      EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, 0x2, event.h, &h),
                word(4))
          << "size " << size;
    }
    query = *c.query;
    query.nameSpace = c.foreignNameSpace;
    EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, 0x2, event.h, &h), word(4))
        << "foreign name space";
    query = *c.query;
    EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, 0x2, nullptr, &h), word(4))
        << "no event";
    EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, 0x2, event.h, nullptr),
              word(4))
        << "no out pointer";
    // With valid arguments the flag decides, even when combined with the flags of a good lookup.
    EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, c.flags | 0x2, event.h, &h),
              word(8));
    // Every served name space, and 0, passes the name-space check.
    std::vector<UINT32> spaces = c.nameSpaces;
    // Code 8 instead of 4 proves that the name space was accepted, and since Begin still fails, no
    // lookup is left that would need an End.
    spaces.push_back(0);
    for (UINT32 space : spaces) {
      query.nameSpace = space;
      EXPECT_EQ(vt.NspLookupServiceBegin(c.provider, &query, c.classInfo, 0x2, event.h, &h),
                word(8))
          << "name space " << space;
    }
  }

  HANDLE lookup = nullptr;
  ClearRing();
  ASSERT_EQ(vt.NspLookupServiceBegin(c.provider, c.query, c.classInfo, c.flags, event.h, &lookup),
            0u);
  EXPECT_TRUE(RingWordsOfThisThread().empty()) << "a successful Begin built a status";
  // The result must be announced before Next is called; the default wait of 20000000 microseconds
  // is 20 seconds.
  ASSERT_TRUE(event.Wait(c.waitMicros)) << "no result was announced";

  UINT32 size = 0;
  // No room and no buffer: only the needed size comes back. The checks are fatal because the later
  // buffers are sized from it, and size - 1 must not wrap.
  ASSERT_EQ(vt.NspLookupServiceNext(c.provider, lookup, &size, nullptr), word(7));
  ASSERT_GE(size, 136u);
  EXPECT_TRUE(event.Wait(0)) << "code 7 did not signal the event";
  UINT32 shorter = size - 1;
  // One byte short and filled with 0xA5, so that even a partial copy shows in the comparison
  // below.
  std::vector<UINT8> small(shorter, 0xA5);
  EXPECT_EQ(vt.NspLookupServiceNext(c.provider, lookup, &shorter,
                                    reinterpret_cast<NSPServiceInfo *>(small.data())),
            word(7));
  EXPECT_EQ(shorter, size) << "a second code 7 reports another size";
  // `shorter` holds the reported size by now, so the expected length is computed from size again.
  EXPECT_EQ(small, std::vector<UINT8>(size - 1, 0xA5)) << "code 7 wrote into the buffer";
  // The answer is ignored: whether the second code 7 signalled the event is not part of the
  // contract.
  event.Wait(0);

  // The buffer at an odd address, guarded after its end.
  constexpr UINT32 kGuard = 64;
  // One byte in front makes the address odd, and 64 follow as a guard. For a 200-byte result the
  // block has 265 bytes: the result at 1 to 200, the guard at 201 to 264.
  std::vector<UINT8> memory(1 + size + kGuard, 0xA5);
  UINT8 *buffer = memory.data() + 1;
  UINT32 room = size;
  ClearRing();
  ASSERT_EQ(vt.NspLookupServiceNext(c.provider, lookup, &room,
                                    reinterpret_cast<NSPServiceInfo *>(buffer)),
            0u);
  EXPECT_TRUE(RingWordsOfThisThread().empty()) << "a successful Next built a status";
  EXPECT_EQ(memory[0], 0xA5);
  EXPECT_EQ(std::vector<UINT8>(buffer + size, buffer + size + kGuard),
            std::vector<UINT8>(kGuard, 0xA5))
      << "Next wrote past the result";
  EXPECT_TRUE(CheckResultLayout(buffer, size, c.resultNameSpace, c.providerId, c.addressReserve));

  ClearRing();
  EXPECT_EQ(vt.NspLookupServiceEnd(c.provider, lookup), 0u);
  EXPECT_TRUE(RingWordsOfThisThread().empty()) << "a successful End built a status";
  // Made after the ring was read, because a refused call may add an entry of its own. The handle
  // is spent, so End has to report it rather than succeed twice.
  EXPECT_EQ(vt.NspLookupServiceEnd(c.provider, lookup), word(3));
  // Ample room, so that code 3 can only come from the ended handle and not from a short buffer.
  UINT32 any = 4096;
  std::vector<UINT8> after(any);
  EXPECT_EQ(vt.NspLookupServiceNext(c.provider, lookup, &any,
                                    reinterpret_cast<NSPServiceInfo *>(after.data())),
            word(3));
}

} // namespace nsptest
