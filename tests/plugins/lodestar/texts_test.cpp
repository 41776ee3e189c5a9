// The SLP texts: service URLs, the address attribute, predicates and
// registration attribute lists, over lodestar's internal library with kstl
// loaded through liborvik as the module's IKstl.
#include "internal.h"
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Calls the parsers and text builders directly, without a provider or a lookup, mostly through
// tables that pair an input with its status and output. Small helpers turn raw results such as
// 36-byte address entries, UTF-16 slices and counted strings into text that can be compared. The
// code under test allocates its outputs, so tests free them through pIKstl or FreeString, and the
// fixture must have set pIKstl first.
constexpr KSSTATUS Lds(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_SLP, code);
}

class texts : public ::testing::Test {
protected:
  // pIKstl is shared by the library and the tests. It is created once and kept, and the null check
  // prevents a second instance if it is already set.
  static void SetUpTestSuite() {
    if (pIKstl == nullptr) {
      pIKstl = kstltest::NewInstance("LODESTARTEXTS");
    }
  }
};

// Entries lie in a byte array at multiples of 36, so the bytes are copied into a real PLSockaddr
// instead of being read through a cast pointer.
std::string Dotted(const UINT8 *entry) {
  PLSockaddr e;
  std::memcpy(&e, entry, 36);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, e.Sockaddr.Ip4.sin_addr, text, sizeof text);
  return text;
}

// Converts from network order, so the result compares with the plain port number.
UINT16 Port(const UINT8 *entry) {
  PLSockaddr e;
  std::memcpy(&e, entry, 36);
  return ntohs(e.Sockaddr.Ip4.sin_port);
}

// Length counts bytes, hence the halving. The cast drops the upper byte, so this suits ASCII text.
std::string Narrow(const UNICODE_STRING &s) {
  std::string out;
  for (UINT32 i = 0; i < s.Length / 2U; ++i) {
    out.push_back(static_cast<char>(s.Buffer[i]));
  }
  return out;
}

// ---- URLs ---------------------------------------------------------------------

struct UrlCase {
  // The fields after status are compared only when the status is 0. A null host skips the host
  // check, as in the row with non-ASCII letters.
  const char16_t *url;
  KSSTATUS status;
  UINT32 site;
  const char *host;
  UINT16 port;
  const char *path;
  const char *address; // the one entry of a dotted site
};

// The site ends at the next "/", which must be there, and its last colon splits off the port:
// a:b:427 is host a:b, port 427. An unreadable port counts as 0. Dotted parts may be octal or hex,
// so 0300.000.002.03 is 192.0.2.3. That text has 15 characters; the one with 16 is taken as a host
// name, and so are three or five parts. Text after a blank does not stop a dotted site from being
// recognised.
TEST_F(texts, UrlTable) {
  const UrlCase cases[] = {
      {u"service:vrxap.tolvar:///ACME", 0, SITE_NO_HOST, "", 0, "ACME", nullptr},
      {u"service:tolmere.tolvar://192.0.2.3:524/SRV1", 0, SITE_DOTTED, "192.0.2.3", 524, "SRV1",
       "192.0.2.3"},
      {u"service:x://hostname:524", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"service:x://hostname:524/", 0, SITE_HOST_NAME, "hostname", 524, "", nullptr},
      {u"service:", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"service:x:hostname/P", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"service:x:/hostname/P", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"service:x://", Lds(8), 0, nullptr, 0, nullptr, nullptr},
      {u"service:x:///", 0, SITE_NO_HOST, "", 0, "", nullptr},
      {u"service:x://192.0.2.9:abc/P", 0, SITE_DOTTED, "192.0.2.9", 0, "P", "192.0.2.9"},
      {u"service:x://192.0.2.9:/P", 0, SITE_DOTTED, "192.0.2.9", 0, "P", "192.0.2.9"},
      {u"service:x://0300.000.002.03/P", 0, SITE_DOTTED, "0300.000.002.03", 0, "P", "192.0.2.3"},
      {u"service:x://0300.000.002.003/P", 0, SITE_HOST_NAME, "0300.000.002.003", 0, "P", nullptr},
      {u"service:x://0xC0.0.2.4/", 0, SITE_DOTTED, "0xC0.0.2.4", 0, "", "192.0.2.4"},
      {u"service:x://192.0.2.4/", 0, SITE_DOTTED, "192.0.2.4", 0, "", "192.0.2.4"},
      {u"service:x://192.0.2.4 x/", 0, SITE_DOTTED, "192.0.2.4 x", 0, "", "192.0.2.4"},
      {u"service:x://192.0.2/", 0, SITE_HOST_NAME, "192.0.2", 0, "", nullptr},
      {u"service:x://192.0.2.4.5/", 0, SITE_HOST_NAME, "192.0.2.4.5", 0, "", nullptr},
      {u"service:x://a:b:427/P/Q", 0, SITE_HOST_NAME, "a:b", 427, "P/Q", nullptr},
      {u"service:x://\u00e9t\u00e9:1/P", 0, SITE_HOST_NAME, nullptr, 1, "P", nullptr},
  };
  for (const UrlCase &c : cases) {
    std::u16string text = c.url;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    // An exact-size copy: a read past the URL shows under ASan.
    std::unique_ptr<WCHAR[]> url(new WCHAR[text.size() + 1]);
    std::memcpy(url.get(), text.data(), text.size() * 2);
    ServiceInfo reply;
    // Zeroing matters for the end of the loop, which frees pSockAddrs whenever it is not null,
    // even if ParseUrl failed.
    std::memset(&reply, 0, sizeof reply);
    // The empty URL is passed as a null buffer of length 0, which must be refused without being
    // read.
    reply.serviceUrl.Buffer = text.empty() ? nullptr : url.get();
    reply.serviceUrl.Length = static_cast<UINT16>(text.size() * 2);
    UINT32 site = 0;
    EXPECT_EQ(ParseUrl(&reply, &site), c.status);
    if (c.status == 0) {
      EXPECT_EQ(site, c.site);
      if (c.host != nullptr) {
        EXPECT_EQ(Narrow(reply.site), c.host);
      }
      EXPECT_EQ(reply.port, c.port);
      EXPECT_EQ(Narrow(reply.urlPath), c.path);
      if (c.address != nullptr) {
        ASSERT_EQ(reply.sockAddrCount, 1);
        PLSockaddr e;
        std::memcpy(&e, reply.pSockAddrs, 36);
        EXPECT_EQ(e.Sock.Family, 2);
        EXPECT_EQ(e.Sock.Type, 0);
        EXPECT_EQ(e.Sock.Protocol, 0);
        EXPECT_EQ(e.SockaddrMax, 16);
        EXPECT_EQ(e.SockaddrLen, 16);
        EXPECT_EQ(e.Sockaddr.Ip4.sin_family, 2);
        EXPECT_EQ(Dotted(reply.pSockAddrs), c.address);
        EXPECT_EQ(Port(reply.pSockAddrs), c.port);
      } else {
        // Host names and missing hosts leave the address list empty; only a dotted site gets its
        // entry from the parser.
        EXPECT_EQ(reply.sockAddrCount, 0);
      }
    }
    // Stands outside the status check, so an entry left behind by a failed parse would be freed
    // too.
    if (reply.pSockAddrs != nullptr) {
      pIKstl->lpVtbl->KsoFreeMemory(pIKstl, reply.pSockAddrs);
    }
  }
}

// Looks at single bytes instead of fields, so the result does not depend on the byte order of the
// machine. 524 is 0x020C, stored as 02 then 0C.
TEST_F(texts, UrlPortBytesAreNetworkOrder) {
  std::u16string text = u"service:tolmere.tolvar://192.0.2.3:524/SRV1";
  ServiceInfo reply;
  std::memset(&reply, 0, sizeof reply);
  reply.serviceUrl.Buffer = text.data();
  reply.serviceUrl.Length = static_cast<UINT16>(text.size() * 2);
  UINT32 site = 0;
  ASSERT_EQ(ParseUrl(&reply, &site), 0u);
  ASSERT_EQ(reply.sockAddrCount, 1);
  // Head 20 bytes, then family (2 bytes), port, address.
  EXPECT_EQ(reply.pSockAddrs[22], 0x02);
  EXPECT_EQ(reply.pSockAddrs[23], 0x0C);
  EXPECT_EQ(reply.pSockAddrs[24], 0xC0);
  EXPECT_EQ(reply.pSockAddrs[27], 0x03);
  // The last eight bytes of the 16-byte socket address are padding and must be zero: 20 + 16 makes
  // the 36 bytes of an entry.
  for (int i = 28; i < 36; ++i) {
    EXPECT_EQ(reply.pSockAddrs[i], 0) << i;
  }
  pIKstl->lpVtbl->KsoFreeMemory(pIKstl, reply.pSockAddrs);
}

// ---- numbers and hex ----------------------------------------------------------------

TEST_F(texts, NumbersAndHex) {
  struct {
    const char *text;
    UINT32 base;
    UINT32 value;
  } cases[] = {{"524", 10, 524},
               {"", 10, 0},
               {"zz", 10, 0},
               {"020C", 16, 0x20C},
               {"C0000203", 16, 0xC0000203}};
  for (const auto &c : cases) {
    // Starts at 99, so the rows expecting 0 show that the value was written.
    UINT32 value = 99;
    EXPECT_EQ(MyStrtoul(c.text, static_cast<UINT32>(std::strlen(c.text)), c.base, &value), 0u);
    EXPECT_EQ(value, c.value) << c.text;
  }
  // Only the given length counts.
  UINT32 value = 0;
  EXPECT_EQ(MyStrtoul("12345", 2, 10, &value), 0u);
  EXPECT_EQ(value, 12u);

  // The last argument of HexToString counts hex digits, not bytes: 6 for these three.
  const UINT8 bytes[] = {0xAB, 0x0F, 0x9c};
  char out[8];
  // Filled with x so that a missing terminator would show in the comparison.
  std::memset(out, 'x', sizeof out);
  HexToString(bytes, out, 6);
  EXPECT_STREQ(out, "AB0F9C");
  // With no digits to write, the NUL is still put at the start.
  HexToString(bytes, out, 0);
  EXPECT_STREQ(out, "");
}

// ---- the address attribute ------------------------------------------------------------

struct AttrCase {
  std::string text;
  // 0 accepts entries of either protocol in the table; another value keeps only entries with that
  // protocol.
  UINT16 filter;
  KSSTATUS status;
  std::vector<std::string> addresses; // "a.b.c.d:port/protocol"
};

// Besides making the text, checks the fields that have one fixed value in a decoded entry. A count
// of 0 never touches the pointer, which may then be null.
std::vector<std::string> Decoded(const UINT8 *entries, UINT32 count) {
  std::vector<std::string> out;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8 *e = entries + static_cast<size_t>(i) * 36;
    PLSockaddr s;
    std::memcpy(&s, e, 36);
    EXPECT_EQ(s.SockaddrMax, 16);
    EXPECT_EQ(s.SockaddrLen, 16);
    EXPECT_EQ(s.Sockaddr.Ip4.sin_family, 2);
    out.push_back(Dotted(e) + ":" + std::to_string(Port(e)) + "/" +
                  std::to_string(s.Sock.Protocol));
  }
  return out;
}

// An entry has four fields split by "-": the first is the family, the third the protocol, and the
// last twelve hex digits for address and port. Only family 2 is wanted.
TEST_F(texts, AttributeTable) {
  const std::string attr = "(svcaddr-ws=2-1-6-C0000203020C,1-2-17-000000000000)";
  // Ten thousand separators with nothing between them: many counted entries, none readable.
  std::string commas = "(svcaddr-ws=" + std::string(10000, ',') + ")";
  std::string many = "(svcaddr-ws=";
  std::vector<std::string> manyWanted;
  for (int i = 0; i < 3000; ++i) {
    many += (i > 0 ? "," : "") + std::string("2-2-17-C633640A01BD");
    manyWanted.push_back("198.51.100.10:445/17");
  }
  many += ")";
  // Two empty outcomes are kept apart: text that was read but holds nothing wanted gives status 0,
  // while text in which a wanted entry cannot be read gives 8.
  const AttrCase cases[] = {
      {attr, 6, 0, {"192.0.2.3:524/6"}},
      {attr, 0, 0, {"192.0.2.3:524/6"}},
      {attr, 17, 0, {}},
      {"(svcaddr-ws=2-1-6-C0000203020C,2-2-17-C6336415020D)",
       0,
       0,
       {"192.0.2.3:524/6", "198.51.100.21:525/17"}},
      {"(svcaddr-ws=23-1-6-C0000203020C)", 0, 0, {}},
      {"", 0, Lds(8), {}},
      {"(svcaddr-ws=)", 0, Lds(8), {}},
      {"(svcaddr-ws 2-1-6-C0000203020C)", 0, Lds(8), {}},
      // Without ')': the entries counted by ',' only.
      {"(svcaddr-ws=2-1-6-C0000203020C", 0, Lds(8), {}},
      {"(svcaddr-ws=2-1-6-C0000203020C,2-1-6-C0000204020C", 0, 0, {"192.0.2.3:524/6"}},
      {"x,y=2-1-6-C0000203020C", 0, Lds(8), {}},
      {")=2-1-6-C0000203020C", 0, Lds(8), {}},
      // Short hex runs and missing fields.
      {"(svcaddr-ws=2-1-6-C00002)", 0, Lds(8), {}},
      {"(svcaddr-ws=2-1-6-C0000203020)", 0, Lds(8), {}},
      {"(svcaddr-ws=2-1-6-)", 0, Lds(8), {}},
      {"(svcaddr-ws=2-1-C0000203020C)", 0, Lds(8), {}},
      // A short unwanted entry is no error.
      {"(svcaddr-ws=2-1-17-C0,2-1-6-C0000203020C)", 6, 0, {"192.0.2.3:524/6"}},
      // A non-numeric field reads 0: a family 0 entry, not wanted.
      {"(svcaddr-ws=x-1-6-C0000203020C)", 0, 0, {}},
      {commas, 0, Lds(8), {}},
      {many, 17, 0, manyWanted},
  };
  for (const AttrCase &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " filter " + std::to_string(c.filter));
    std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
    std::memcpy(text.get(), c.text.data(), c.text.size());
    // Starts with a wrong count and a bad pointer. The decoder must overwrite both even when it
    // fails, or Decoded below would read through address 1.
    UINT32 count = 7;
    UINT8 *entries = reinterpret_cast<UINT8 *>(1);
    EXPECT_EQ(DecodeAttributeData(text.get(), static_cast<UINT32>(c.text.size()), c.filter, &count,
                                  &entries),
              c.status);
    EXPECT_EQ(Decoded(entries, count), c.addresses);
    // No entries means a null pointer, also on success, so there is nothing to free.
    if (c.status != 0 || c.addresses.empty()) {
      EXPECT_EQ(entries, nullptr);
      EXPECT_EQ(count, 0u);
    }
    if (entries != nullptr) {
      pIKstl->lpVtbl->KsoFreeMemory(pIKstl, entries);
    }
  }
}

// ---- predicates ------------------------------------------------------------------------

std::string Predicate(const std::string &name, UINT16 type, UINT32 k, KSSTATUS *status) {
  // Wraps BuildWhereClause: fills in just the name and the type, then returns the clause as a
  // string, or empty text if no buffer was made.
  LookupInfo lookup;
  std::memset(&lookup, 0, sizeof lookup);
  // Buffer needs writable characters, which the const parameter does not offer.
  std::string copy = name;
  lookup.originalInstance.Buffer = copy.data();
  lookup.originalInstance.Length = static_cast<UINT16>(copy.size());
  lookup.serviceType = type;
  STRING out = {0, 0, nullptr};
  *status = BuildWhereClause(&lookup, k, FALSE, FALSE, &out);
  std::string text = out.Buffer != nullptr ? std::string(out.Buffer, out.Length) : "";
  if (out.Buffer != nullptr) {
    // The NUL lies beyond Length but inside MaximumLength, so the clause can also be passed on as
    // a C string.
    EXPECT_EQ(out.Buffer[out.Length], '\0');
    EXPECT_EQ(out.MaximumLength, out.Length + 1);
  }
  FreeString(&out);
  return text;
}

TEST_F(texts, PredicateTable) {
  struct {
    const char *name;
    UINT16 type;
    UINT32 k;
    KSSTATUS status;
    const char *predicate;
  } cases[] = {
      {"A.B.C.", LDS_TREE_SERVICE, 3, 0, "(svcname-ws=A.B.C.)"},
      {"A.B.C.", LDS_TREE_SERVICE, 2, 0, "(svcname-ws=B.C.)"},
      {"A.B.C.", LDS_TREE_SERVICE, 1, 0, "(|(svcname-ws=C.)(svcname-ws=*.C.))"},
      {"A.B.C", LDS_TREE_SERVICE, 3, 0, "(svcname-ws=A.B.C.)"},
      {".A.B", LDS_TREE_SERVICE, 2, 0, "(svcname-ws=A.B.)"},
      {"TREE", LDS_TREE_SERVICE, 1, 0, "(|(svcname-ws=TREE.)(svcname-ws=*.TREE.))"},
      {"A.B", LDS_TREE_SERVICE, 5, 0, "(svcname-ws=A.B.)"},
      {"SRV1.OU.ORG", LDS_SERVER_SERVICE, 1, 0, "(svcname-ws=SRV1)"},
      {"SRV1", LDS_SERVER_SERVICE, 1, 0, "(svcname-ws=SRV1)"},
      // Reserved characters of the name are escaped; the wildcard stays ours.
      {"*", LDS_TREE_SERVICE, 1, 0, "(|(svcname-ws=\\2A.)(svcname-ws=*.\\2A.))"},
      {"a(b)c\\d", LDS_SERVER_SERVICE, 1, 0, "(svcname-ws=a\\28b\\29c\\5Cd)"},
      {"x*)(svcname-ws=*", LDS_TREE_SERVICE, 2, 0, "(svcname-ws=x\\2A\\29\\28svcname-ws\\3D\\2A.)"},
      {"a,b=c!d<e>f~g\x01", LDS_SERVER_SERVICE, 1, 0,
       "(svcname-ws=a\\2Cb\\3Dc\\21d\\3Ce\\3Ef\\7Eg\\01)"},
      {"A.B", 0x1234, 1, Lds(4), ""},
  };
  for (const auto &c : cases) {
    KSSTATUS status = 0;
    EXPECT_EQ(Predicate(c.name, c.type, c.k, &status), c.predicate) << c.name << " k " << c.k;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// ---- registration attribute lists ---------------------------------------------------------

struct Attr {
  std::string name;
  // As the table below uses them, 1 is raw bytes, 2 a four-byte number, 3 text, 4 a boolean and 9
  // an attribute without a value.
  UINT32 type;
  std::vector<UINT8> value;
};

// The four bytes are in the machine's own order, as a caller's UINT32 would be.
std::vector<UINT8> U32(UINT32 v) {
  std::vector<UINT8> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// With nul false the value ends at its last character, and only its size marks the end.
std::vector<UINT8> Text(const std::string &s, bool nul = true) {
  std::vector<UINT8> out(s.begin(), s.end());
  if (nul) {
    out.push_back(0);
  }
  return out;
}

// Builds the list; every value lies in an exact-size heap buffer.
std::string List(const std::vector<Attr> &attrs, KSSTATUS *status, bool wideNames = false) {
  std::vector<std::unique_ptr<UINT8[]>> values;
  std::vector<std::u16string> wide;
  std::vector<std::string> narrow;
  std::vector<NameDescriptor> names(attrs.size());
  std::vector<NSAttributeInfo> infos(attrs.size());
  // The descriptors keep pointers into these strings. Were the vectors to grow, short strings
  // would move together with their characters and leave earlier pointers dangling.
  wide.reserve(attrs.size());
  narrow.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    NameDescriptor &d = names[i];
    std::memset(&d, 0, sizeof d);
    if (wideNames) {
      wide.emplace_back(attrs[i].name.begin(), attrs[i].name.end());
      d.pName = wide.back().data();
      // The length is in bytes for UTF-16 names too, hence the factor 2.
      d.nameLength = static_cast<UINT16>(wide.back().size() * 2);
      d.stringType = NAME_STRING_TYPE_UTF16;
    } else {
      narrow.push_back(attrs[i].name);
      d.pName = narrow.back().data();
      d.nameLength = static_cast<UINT16>(narrow.back().size());
      d.stringType = NAME_STRING_TYPE_8BIT;
    }
    values.emplace_back(new UINT8[attrs[i].value.size() + 1]);
    if (!attrs[i].value.empty()) {
      std::memcpy(values.back().get(), attrs[i].value.data(), attrs[i].value.size());
    }
    infos[i].pAttributeName = &d;
    infos[i].valueType = attrs[i].type;
    infos[i].valueSize = static_cast<UINT32>(attrs[i].value.size());
    // An attribute without a value is passed as a null pointer with size 0.
    infos[i].pValue = attrs[i].value.empty() ? nullptr : values.back().get();
  }
  STRING out = {0, 0, nullptr};
  *status = InitializeAttributes(infos.data(), static_cast<UINT32>(infos.size()), &out);
  std::string text = out.Buffer != nullptr ? std::string(out.Buffer, out.Length) : "<none>";
  FreeString(&out);
  return text;
}

// Values with the same name share one pair of parentheses; different names are joined by a comma.
// Numbers are written in lower-case hex, raw bytes as \FF followed by one escape for each byte,
// and text stops at its first NUL. A name alone is written without parentheses, but a later value
// for it wins: flag and then 5 gives (flag=5). Reserved characters in a name and a size that does
// not suit the type are refused.
TEST_F(texts, AttributeListTable) {
  struct {
    std::vector<Attr> attrs;
    KSSTATUS status;
    const char *list;
  } cases[] = {
      {{{"port", 2, U32(10)}, {"port", 2, U32(11)}}, 0, "(port=a,b)"},
      {{{"pa", 2, U32(1)}, {"pb", 2, U32(2)}}, 0, "(pa=1),(pb=2)"},
      {{{"big", 2, U32(0xDEADBEEF)}}, 0, "(big=deadbeef)"},
      {{{"blob", 1, {0x0A, 0x0B}}}, 0, "(blob=\\FF\\0A\\0B)"},
      {{{"on", 4, {1}}, {"off", 4, {0}}}, 0, "(on=true),(off=false)"},
      {{{"s", 3, Text("a,b)c")}}, 0, "(s=a\\2Cb\\29c)"},
      {{{"s", 3, Text(std::string("ab\0cd", 5), false)}}, 0, "(s=ab)"},
      {{{"flag", 9, {}}, {"flag", 2, U32(5)}}, 0, "(flag=5)"},
      {{{"flag", 9, {}}}, 0, "flag"},
      {{}, 0, ""},
      {{{"a=b", 2, U32(1)}}, Lds(4), "<none>"},
      {{{"*", 2, U32(1)}}, Lds(4), "<none>"},
      {{{"x", 2, {1, 2}}}, Lds(4), "<none>"},
      {{{"x", 4, {}}}, Lds(4), "<none>"},
  };
  for (const auto &c : cases) {
    KSSTATUS status = 0;
    EXPECT_EQ(List(c.attrs, &status), c.list);
    EXPECT_EQ(status, c.status) << c.list;
  }
  KSSTATUS status = 0;
  // The same two ports with UTF-16 names: they must still be recognised as equal and merged.
  EXPECT_EQ(List({{"port", 2, U32(10)}, {"port", 2, U32(11)}}, &status, true), "(port=a,b)");
  EXPECT_EQ(status, 0u);
}

TEST_F(texts, UnterminatedStringValueIsReadWithinItsSize) {
  // Exactly three bytes, no NUL: a read past them shows under ASan.
  std::unique_ptr<char[]> value(new char[3]{'a', 'b', 'c'});
  std::string name = "s";
  NameDescriptor d{};
  d.pName = name.data();
  d.nameLength = 1;
  d.stringType = NAME_STRING_TYPE_8BIT;
  // Type 3 with size 3: the size alone limits the read.
  NSAttributeInfo info{&d, 3, 3, value.get()};
  STRING out = {0, 0, nullptr};
  ASSERT_EQ(InitializeAttributes(&info, 1, &out), 0u);
  EXPECT_EQ(std::string(out.Buffer, out.Length), "(s=abc)");
  FreeString(&out);
}

TEST_F(texts, NamesToNarrowText) {
  std::u16string wide = u"Tr\u00e9e";
  NameDescriptor d{};
  d.pName = wide.data();
  d.nameLength = static_cast<UINT16>(wide.size() * 2);
  d.stringType = NAME_STRING_TYPE_UTF16;
  STRING out = {0, 0, nullptr};
  ASSERT_EQ(InitializeName(&d, &out), 0u);
  // The four characters may take more than four bytes, depending on how the accented one is
  // converted. So the test fixes a lower bound and compares just the first two letters.
  EXPECT_GE(out.Length, 4);
  EXPECT_EQ(out.Buffer[out.Length], '\0');
  EXPECT_EQ(std::string(out.Buffer, 2), "Tr");
  FreeString(&out);

  // A string type that is not handled gives 1, whereas a missing descriptor or a null name gives
  // 4.
  d.stringType = 3;
  EXPECT_EQ(InitializeName(&d, &out), Lds(1));
  EXPECT_EQ(InitializeName(nullptr, &out), Lds(4));
  d.stringType = NAME_STRING_TYPE_8BIT;
  d.pName = nullptr;
  EXPECT_EQ(InitializeName(&d, &out), Lds(4));
}

// Starts from an empty STRING with no buffer, which the first append must allocate. Length is then
// 12 + 3 + 1 = 16, and MaximumLength one more for the NUL.
TEST_F(texts, AppendHelpers) {
  STRING s = {0, 0, nullptr};
  ASSERT_EQ(AppendCharsToString(&s, "(svcname-ws="), 0u);
  STRING more = {3, 4, const_cast<PCHAR>("A.B")};
  ASSERT_EQ(AppendStringToString(&s, &more), 0u);
  ASSERT_EQ(AppendCharsToString(&s, ")"), 0u);
  EXPECT_EQ(std::string(s.Buffer), "(svcname-ws=A.B)");
  EXPECT_EQ(s.Length, 16);
  EXPECT_EQ(s.MaximumLength, 17);
  // A STRING holds at most 0xFFFE bytes and its NUL.
  std::string big(0xFFF0, 'x');
  // 0xFFF0 + 16 is 0x10000, which no longer fits the 16-bit length. The append must fail before it
  // changes anything, so the old text is checked again afterwards.
  EXPECT_EQ(AppendCharsToString(&s, big.c_str()), Lds(5));
  EXPECT_EQ(std::string(s.Buffer), "(svcname-ws=A.B)");
  FreeString(&s);
}

} // namespace
