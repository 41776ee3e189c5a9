// The registry policies: one layout per test, each in a fresh process with
// its own registry daemon (policies load once per process), loaded through
// the module's own load routine.
#include "fresh_child.h"
#include "internal.h"
#include "registry_fixture.h"
#include "tallis_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace tallistest;

class policies : public cvplugintest::RegistryTest {};

// Both letters and digits occur in the three identifiers, so writing one in lower case really
// changes its text. kA and kB share their middle fields and differ in the first field and the last
// byte.
const GUID kA = {0x0A0A0A0A, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
const GUID kB = {0x0B0B0B0B, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xBB}};
const GUID kC = {0xC0C0C0C0, 0xABCD, 0xEF01, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

// Starts the module (its IKstl) without loading any policy.
void StartModule() {
  // Creating one instance is enough to run the module start, and it is dropped at once. The ASSERT
  // leaves only this helper, not the calling test.
  ISNS *sns = NewSns();
  ASSERT_NE(sns, nullptr);
  sns->lpVtbl->Release(sns);
}

TEST_F(policies, DuplicateNameSpaceUnderTheSecondNetworkLosesToTheFirst) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    IKstl *k = Load();
    // Three providers are seeded but name space 11 appears twice. Loading family 2 first stores 11
    // with kA; loading family 6 then skips 11 with kB and adds 12 with kC, which leaves two
    // policies.
    SeedLayout(k, {{u"2", u"IP", {{u"11", GuidText(kA)}}},
                   {u"6", u"IPX", {{u"11", GuidText(kB)}, {u"12", GuidText(kC)}}}});
    StartModule();
    // The order of the loads fixes the table order checked below: family 2 takes index 0 and
    // family 6 index 1.
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u);
    EXPECT_EQ(InitHtaSnsPolicy(6), 0u);
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u); // loaded once
    ASSERT_EQ(LoadNetworkCount(), 2u);
    EXPECT_EQ(Networks[0].iAddressFamily, 2u);
    // The seeded layout holds no protocol number, so this value comes from the load routine: 6 for
    // family 2 and 0 for family 6.
    EXPECT_EQ(Networks[0].iProtocol, 6u);
    EXPECT_EQ(Networks[1].iAddressFamily, 6u);
    EXPECT_EQ(Networks[1].iProtocol, 0u);
    ASSERT_EQ(LoadPolicyCount(), 2u);
    EXPECT_EQ(Policies[0].nameSpace, 11u);
    EXPECT_TRUE(KsIsEqualGuid(Policies[0].pProviderId, &kA));
    EXPECT_EQ(Policies[1].nameSpace, 12u);
    EXPECT_TRUE(KsIsEqualGuid(Policies[1].pProviderId, &kC));
    EXPECT_TRUE(KsIsEqualGuid(Policies[1].pInterfaceId, &IID_ISimpleNameServiceProvider_3));
    EXPECT_EQ(Policies[1].status, 0u);
  });
}

TEST_F(policies, NinthProviderAndThirdNetworkAreNotKept) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    IKstl *k = Load();
    std::vector<std::pair<std::u16string, std::u16string>> nine;
    for (int i = 1; i <= 9; ++i) {
      // All nine share one class identifier but have distinct name spaces, 1 to 9. None is lost as
      // a duplicate, so only the table's limit of eight can drop one.
      nine.emplace_back(cvplugintest::Wide(std::to_string(i)), GuidText(kA));
    }
    SeedLayout(k, {{u"2", u"IP", nine},
                   {u"6", u"IPX", {{u"20", GuidText(kB)}}},
                   {u"17", u"THIRD", {{u"30", GuidText(kC)}}}});
    StartModule();
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u);
    // Only the count is checked, not which of the nine was left out.
    EXPECT_EQ(LoadPolicyCount(), 8u);
    // A load that finds no room still reports success. Family 6 fills the second network slot but
    // its provider is not kept, and family 17 finds neither a network slot nor a policy slot.
    EXPECT_EQ(InitHtaSnsPolicy(6), 0u);
    EXPECT_EQ(InitHtaSnsPolicy(17), 0u);
    EXPECT_EQ(LoadNetworkCount(), 2u);
    EXPECT_EQ(LoadPolicyCount(), 8u);
    // The count alone would not show a late provider overwriting an earlier one, so each kept
    // entry is checked against name spaces 20 and 30.
    for (UINT32 i = 0; i < 8; ++i) {
      EXPECT_NE(Policies[i].nameSpace, 20u);
      EXPECT_NE(Policies[i].nameSpace, 30u);
    }
  });
}

TEST_F(policies, ClassIdentifierTextsAreChecked) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    IKstl *k = Load();
    std::u16string good = GuidText(kC);
    std::u16string nonHex = good;
    // The text has 38 units: the opening brace at index 0, eight digits at 1 to 8, the first
    // hyphen at 9 and the closing brace at 37. Index 5 therefore hits a digit, and index 9 below
    // hits a separator.
    nonHex[5] = u'G';
    std::u16string wrongHyphen = good;
    wrongHyphen[9] = u'+';
    // Every value has its own number as name, so a wrongly accepted one would show up in the count
    // and in the name spaces. Of the eight, only 7 and 8 may survive, and the load succeeds in
    // spite of the rejected ones.
    SeedLayout(k, {{u"2",
                    u"IP",
                    {{u"1", good.substr(0, 20)},               // short
                     {u"2", good.substr(1, 36)},               // unbraced
                     {u"3", nonHex},                           // a non-hex digit
                     {u"4", wrongHyphen},                      // a separator out of place
                     {u"5", good + u"0"},                      // one unit too long
                     {u"x6", GuidText(kA)},                    // a name that is no number
                     {u"7", GuidText(kB, /*lowerCase=*/true)}, // lower case
                     {u"8", good}}}});
    StartModule();
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u);
    ASSERT_EQ(LoadPolicyCount(), 2u);
    // The registry's enumeration order decides which comes first.
    const UINT32 lower = Policies[0].nameSpace == 7u ? 0 : 1;
    // With two entries, `1 - lower` is the index of the other one: 1 if name space 7 came first, 0
    // if it came second.
    EXPECT_EQ(Policies[lower].nameSpace, 7u);
    EXPECT_TRUE(KsIsEqualGuid(Policies[lower].pProviderId, &kB));
    EXPECT_EQ(Policies[1 - lower].nameSpace, 8u);
    EXPECT_TRUE(KsIsEqualGuid(Policies[1 - lower].pProviderId, &kC));
  });
}

TEST_F(policies, WithoutPoliciesBeginRefusesTheRegistryList) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    Load();
    ISNS *sns = NewSns();
    ASSERT_NE(sns, nullptr);
    EXPECT_NE(InitHtaSnsPolicy(2), 0u); // no "Configured" key
    EXPECT_EQ(LoadNetworkCount(), 0u);
    NSPServiceInfo query{};
    query.size = 120;
    HANDLE h = nullptr;
    // The special count SNS_REGISTRY_POLICIES goes with a null list, because the policies are to
    // come from the registry. With none loaded, Begin answers code 4.
    EXPECT_EQ(sns->lpVtbl->SnsLookupServiceBegin(sns, SNS_REGISTRY_POLICIES, nullptr, &query,
                                                 nullptr, 0, &h),
              Sns(4));
    sns->lpVtbl->Release(sns);
  });
}

TEST_F(policies, MissingProviderKeyRecordsTheNetwork) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    IKstl *k = Load();
    Network ip{u"2", u"IP", {}};
    // The value "2" = "IP" is still written, but SeedLayout skips the providers of this network,
    // so the load finds the network and then fails on its provider key.
    ip.providerKey = false;
    SeedLayout(k, {ip});
    StartModule();
    const KSSTATUS first = InitHtaSnsPolicy(2);
    EXPECT_TRUE(KsStatusFailed(first)) << std::hex << first;
    EXPECT_EQ(LoadNetworkCount(), 1u);
    EXPECT_EQ(LoadPolicyCount(), 0u);
    // The failed load above already recorded the network, so a second call for the same family
    // counts as loaded and succeeds, still without any policy.
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u);
    // A type with no value is not recorded.
    EXPECT_NE(InitHtaSnsPolicy(6), 0u);
    EXPECT_EQ(LoadNetworkCount(), 1u);
  });
}

TEST(policies_text, RegistryKeyToGuidTable) {
  struct Case {
    std::u16string text;
    bool ok;
  };
  // Upper and lower case digits are mixed on purpose: "3a4b" must read as 0x3A4B and "5C6d" as the
  // bytes 0x5C, 0x6D.
  const std::u16string good = u"{0A0B0C0D-1E2F-3a4b-5C6d-7E8F90A1B2C3}";
  const Case cases[] = {
      {good, true},
      {good.substr(0, 37), false},
      {u"(0A0B0C0D-1E2F-3a4b-5C6d-7E8F90A1B2C3)", false},
      {u"{0A0B0C0D-1E2F-3a4b-5C6d-7E8F90A1B2CZ}", false},
      {u"{0A0B0C0D11E2F-3a4b-5C6d-7E8F90A1B2C3}", false},
      {u"{ 0A0B0C0-1E2F-3a4b-5C6d-7E8F90A1B2C3}", false},
  };
  // Apart from the cut text, which lacks its closing brace, the bad cases keep the full 38 units,
  // so the length check alone cannot reject them. The last one has a blank and seven digits in its
  // first group, which a parser that skips blanks would accept.
  for (const Case &c : cases) {
    GUID id{};
    EXPECT_EQ(RegistryKeyToGUID(reinterpret_cast<const WCHAR *>(c.text.data()),
                                static_cast<UINT32>(c.text.size()), &id),
              c.ok)
        << cvplugintest::Narrow(c.text);
    // The identifier is compared only on success; the test makes no demand on its content after a
    // refusal.
    if (c.ok) {
      const GUID expected = {
          0x0A0B0C0D, 0x1E2F, 0x3A4B, {0x5C, 0x6D, 0x7E, 0x8F, 0x90, 0xA1, 0xB2, 0xC3}};
      EXPECT_TRUE(KsIsEqualGuid(&id, &expected));
    }
  }
}

} // namespace
