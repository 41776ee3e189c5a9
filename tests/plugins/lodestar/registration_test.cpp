// Registration and deregistration of service URLs through name space 5, as
// the stand-in SLP library records them, and their failures.
#include "fresh_child.h"
#include "lodestar_test_support.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace lodestartest;

namespace {

// Registration objects hold the arguments of one NspSetService call and Run sends them to the
// provider; the tests change single fields and look at the status and at the recorded reg and
// dereg calls. Valid input must reach the library in its exact text form, bad input must be
// refused before a reg call is made, and a failure inside the library must come back as one
// status.
class registration : public cvplugintest::RegistryTest {};

// The defaults describe a valid registration without attributes, so a test sets just the field it
// is about. Operation 1 registers and 2 deregisters.
struct Registration {
  std::string url = "service:svc.tolvar://192.0.2.40:524/NODE";
  std::string type = "service:svc.tolvar";
  bool withType = true;
  std::vector<NSAttributeInfo> attributes;
  UINT32 operation = 1;

  // Builds the descriptors anew on each call from the current fields, so an object can be changed
  // and run again. They point into this object's strings and hold for the duration of the call.
  KSSTATUS Run(INSP *insp) {
    NameDescriptor urlDesc{};
    urlDesc.pName = url.data();
    urlDesc.nameLength = static_cast<UINT16>(url.size());
    urlDesc.stringType = NAME_STRING_TYPE_8BIT;
    NameDescriptor typeDesc = urlDesc;
    typeDesc.pName = type.data();
    typeDesc.nameLength = static_cast<UINT16>(type.size());
    NSPServiceInfo set{};
    set.size = 120;
    set.nameSpace = NS_SLP_GENERIC;
    set.pDescServiceInstanceName = &urlDesc;
    set.attributeCount = static_cast<UINT32>(attributes.size());
    set.pAttributes = attributes.empty() ? nullptr : attributes.data();
    NSPServiceClassInfo classInfo{};
    // Without a type the class info itself is still passed; only its name pointer is null.
    classInfo.pDescServiceClassName = withType ? &typeDesc : nullptr;
    return insp->lpVtbl->NspSetService(insp, &set, &classInfo, operation, 0);
  }
};

TEST_F(registration, RegisterAndDeregister) {
  InFreshChild([] {
    SlpFiles files;
    Load();
    INSP *insp = NewProvider(CLSID_OpenLODESTAR);
    std::string portName = "port";
    NameDescriptor portDesc{};
    portDesc.pName = portName.data();
    portDesc.nameLength = 4;
    portDesc.stringType = NAME_STRING_TYPE_8BIT;
    UINT32 ten = 10;
    UINT32 eleven = 11;
    std::string textName = "note";
    NameDescriptor textDesc = portDesc;
    textDesc.pName = textName.data();
    char text[] = {'a', ',', 'b'}; // no terminator: read within its size
    Registration r;
    // Two entries named port must merge into one attribute. Numbers are written in hex, so 10 and
    // 11 become a and b. The comma between them separates values, while the one inside the note
    // text is escaped as \2C.
    r.attributes = {{&portDesc, 2, 4, &ten}, {&portDesc, 2, 4, &eleven}, {&textDesc, 3, 3, text}};
    EXPECT_EQ(r.Run(insp), 0u);
    const auto regs = files.Calls("reg");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0][2], r.url);
    EXPECT_EQ(regs[0][3], "10800");
    EXPECT_EQ(regs[0][4], r.type);
    EXPECT_EQ(regs[0][5], "(port=a,b),(note=a\\2Cb)");
    EXPECT_EQ(regs[0][6], "TRUE");

    r.attributes.clear();
    // Without attributes the list is empty text, and the registration still goes through.
    EXPECT_EQ(r.Run(insp), 0u);
    EXPECT_EQ(files.Calls("reg").back()[5], "");

    // The same object now deregisters; the URL is what identifies the registration to remove.
    r.operation = 2;
    EXPECT_EQ(r.Run(insp), 0u);
    const auto deregs = files.Calls("dereg");
    ASSERT_EQ(deregs.size(), 1u);
    EXPECT_EQ(deregs[0][2], r.url);
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(registration, Refusals) {
  InFreshChild([] {
    SlpFiles files;
    Load();
    INSP *insp = NewProvider(CLSID_OpenLODESTAR);
    Registration noType;
    noType.withType = false;
    EXPECT_EQ(noType.Run(insp), Lds(4));
    Registration noUrl;
    noUrl.url.clear();
    EXPECT_EQ(noUrl.Run(insp), Lds(4));
    Registration third;
    third.operation = 3;
    EXPECT_EQ(third.Run(insp), Lds(4));
    std::string badName = "a=b";
    NameDescriptor badDesc{};
    badDesc.pName = badName.data();
    badDesc.nameLength = 3;
    badDesc.stringType = NAME_STRING_TYPE_8BIT;
    UINT32 one = 1;
    Registration badAttribute;
    // The name contains "=", which would break the (name=value) form of the list.
    badAttribute.attributes = {{&badDesc, 2, 4, &one}};
    EXPECT_EQ(badAttribute.Run(insp), Lds(4));
    // None of the four refusals above may have reached the library.
    EXPECT_TRUE(files.Calls("reg").empty());
    EXPECT_EQ(insp->lpVtbl->NspSetService(insp, nullptr, nullptr, 1, 0), Lds(4));
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(registration, ReportedErrorsAndMissingReportsFail) {
  InFreshChild([] {
    SlpFiles files;
    Load();
    INSP *insp = NewProvider(CLSID_OpenLODESTAR);
    // Three failures: an error reported for the call, no report at all, and a handle that fails to
    // open. Each must give status 1 for both operations, so the SLP error code itself is not
    // passed on.
    for (const char *fixture : {"reg-error\t-13\n", "reg-silent\n", "open-fail-later\t-19\n"}) {
      SCOPED_TRACE(fixture);
      files.Fixture(fixture);
      Registration reg;
      EXPECT_EQ(reg.Run(insp), Lds(1));
      Registration dereg;
      dereg.operation = 2;
      EXPECT_EQ(dereg.Run(insp), Lds(1));
    }
    insp->lpVtbl->Release(insp);
  });
}

} // namespace
