// Classes served by the fake plug-ins that the manager tests build, and the
// object they hand out.
#ifndef TOLVAR_TESTS_ORVIK_FAKE_IDS_H
#define TOLVAR_TESTS_ORVIK_FAKE_IDS_H

#include "ks_component.h"

constexpr GUID FakeClass(UINT32 n) {
  return GUID{0x0F4CE000 + n, 0x7E57, 0x0001, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
}

inline constexpr GUID CLSID_FakeA = FakeClass(1);           // fake_two
inline constexpr GUID CLSID_FakeB = FakeClass(2);           // fake_two
inline constexpr GUID CLSID_FakeStartStop = FakeClass(3);   // fake_startstop
inline constexpr GUID CLSID_FakeNotServed = FakeClass(4);   // fake_answers: 0x80004002
inline constexpr GUID CLSID_FakeStartFailed = FakeClass(5); // fake_answers: 0x80080001
inline constexpr GUID CLSID_FakeMinusOne = FakeClass(6);    // fake_answers: 0xFFFFFFFF
inline constexpr GUID CLSID_FakeOwnFacility = FakeClass(7); // fake_answers: 0xC7A50002
inline constexpr GUID CLSID_FakeNoTable = FakeClass(8);     // fake_notable (never listed)
inline constexpr GUID CLSID_FakeDup = FakeClass(9);         // both fake_dup1 and fake_dup2
inline constexpr GUID CLSID_FakeDupOwn1 = FakeClass(10);    // fake_dup1
inline constexpr GUID CLSID_FakeDupOwn2 = FakeClass(11);    // fake_dup2
inline constexpr GUID CLSID_FakeReentry = FakeClass(12);    // fake_reentry
inline constexpr GUID CLSID_FakeUnknown = FakeClass(99);    // nobody

// What a fake's factory hands out: the interface head and the value of the
// serving module's global `g_fakeShared` (0 where there is none).
struct FakeObject {
  ORVIK_IUnknown head;
  int moduleValue;
};

#endif // TOLVAR_TESTS_ORVIK_FAKE_IDS_H
