// Messages: golden bytes for every class, a table of received texts, the
// request classifier and a round-trip property over random messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture_log.h"
#include "msgfields.h"
#include "msgproto.h"

namespace {

using cvtest::CaptureLog;
using namespace cvreg::wire;

// Pins the text format of the message classes from three sides: exact bytes of serialised objects,
// hand-written texts given to deserialize, and random objects sent through both. Serialize turns a
// message into a string of the reported length, and Parse reads an exact-size copy and checks that
// it was left unchanged. H and U convert between integers and handles so that expected values can
// be written as numbers. The fixture clears the captured log and sets the debug level to 0 before
// a test starts, which the tests that count log lines depend on.
HANDLE H(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}
uint64_t U(HANDLE handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

struct Wire {
  std::string bytes; // exactly the reported length
};

template <class M> Wire Serialize(M &msg) {
  // Both outputs start with values that serialize has to replace. A length left at -1 would become
  // a huge size below and make the string constructor throw.
  char *out = reinterpret_cast<char *>(1);
  int len = -1;
  msg.serialize(&out, &len);
  // The explicit length keeps NUL bytes, which occur in the padding and in data bodies.
  Wire w{std::string(out, static_cast<size_t>(len))};
  delete[] out;
  return w;
}

// Deserialises from an exact-size heap copy, so ASan sees any read past the end.
template <class M> std::unique_ptr<M> Parse(const std::string &text) {
  // An empty text still gets one byte, so that deserialize receives a real pointer along with
  // length 0.
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::unique_ptr<M> msg(M::deserialize(exact.get(), static_cast<int>(text.size())));
  // Catches a parser that cuts the text up in place, for example by writing NULs over line ends.
  EXPECT_EQ(std::memcmp(exact.get(), text.data(), text.size()), 0) << "received text changed";
  return msg;
}

class MsgTest : public ::testing::Test {
protected:
  void SetUp() override {
    CaptureLog::clear();
    CaptureLog::setDebugLevel(0);
  }
};

// make builds and serialises the message when the loop gets to it, so a failure falls under that
// case's trace name. reported is the length serialize gives back, which can exceed the text:
// CloseKeyReq writes 26 bytes and reports 41, the difference being zeros.
struct Golden {
  const char *name;
  std::function<Wire()> make;
  std::string text; // the written text, padding excluded
  size_t reported;
};

TEST_F(MsgTest, SerializesGoldenBytes) {
  // The bodies contain NUL and CR LF, and the second even an empty line, because data must be
  // written byte for byte. Their lengths are given explicitly, since a plain literal would end at
  // the first NUL.
  const std::string data4("\x01\x00\r\n", 4);
  const std::string body("a\r\n\r\n\0z", 7);
  // The reported length is that of the class's template plus name and data, whatever the fields
  // really take up. SetValueReq differs: its template alone has 75 bytes, but it reports the 64
  // bytes of text plus 4 of data, 68. The text does not state the data length, so padding after
  // the data could not be told from data.
  const Golden cases[] = {
      {"CloseKeyReq",
       [] {
         CloseKeyReqMsg m(H(5));
         return Serialize(m);
       },
       "Type01\r\nKeyHandle =0x5\r\n\r\n", 41},
      {"SetValueReq",
       [&] {
         SetValueReqMsg m(H(5), "Port", 1, data4.data(), 4);
         return Serialize(m);
       },
       "Type09\r\nKeyHandle =0x5\r\nValueType =00000001\r\nValueName =Port\r\n\r\n" + data4, 68},
      {"CreateKeyReq",
       [] {
         // The template has 95 bytes and the name 15, which makes 110. The text has only 100: the
         // handle uses 8 of its 16 digits, and the blanks the template shows after "Flags =" and
         // "Access =" are not written.
         CreateKeyReqMsg m(H(0x80000002), "Software\\Tolvar", 0, 0);
         return Serialize(m);
       },
       "Type02\r\nParentKeyHandle =0x80000002\r\nFlags =00000000\r\nAccess =00000000\r\n"
       "KeyName =Software\\Tolvar\r\n\r\n",
       110},
      {"DeleteKeyReq",
       [] {
         DeleteKeyReqMsg m(H(0x80000000), "A\\B");
         return Serialize(m);
       },
       "Type03\r\nParentKeyHandle =0x80000000\r\nKeyName =A\\B\r\n\r\n", 61},
      {"DeleteValueReq",
       [] {
         // A null handle is written as (nil), 5 bytes where the template holds 18, so 13 zero
         // bytes follow the text.
         DeleteValueReqMsg m(H(0), "v");
         return Serialize(m);
       },
       "Type04\r\nKeyHandle =(nil)\r\nValueName =v\r\n\r\n", 55},
      {"EnumKeyReq",
       [] {
         // A handle with all 16 digits fills its place in the template, so the text is exactly the
         // reported 58 bytes and nothing is padded.
         EnumKeyReqMsg m(H(0xFFFFFFFFFFFFFFFFull), 3);
         return Serialize(m);
       },
       "Type05\r\nKeyHandle =0xffffffffffffffff\r\nIndex =00000003\r\n\r\n", 58},
      {"EnumValueReq",
       [] {
         // Handles are written in lower case without leading zeros, numbers in upper case filled
         // up to eight digits.
         EnumValueReqMsg m(H(0xAB), 0x1F);
         return Serialize(m);
       },
       "Type06\r\nKeyHandle =0xab\r\nIndex =0000001F\r\n\r\n", 58},
      {"OpenKeyReq",
       [] {
         OpenKeyReqMsg m(H(7), "Client", 0x10, 0x20019);
         return Serialize(m);
       },
       "Type07\r\nParentKeyHandle =0x7\r\nFlags =00000010\r\nAccess =00020019\r\n"
       "KeyName =Client\r\n\r\n",
       101},
      {"QueryValueReq",
       [] {
         QueryValueReqMsg m(H(2), "Port");
         return Serialize(m);
       },
       "Type08\r\nKeyHandle =0x2\r\nValueName =Port\r\n\r\n", 58},
      {"QueryInfoKeyReq",
       [] {
         QueryInfoKeyReqMsg m(H(0x10));
         return Serialize(m);
       },
       "Type0A\r\nKeyHandle =0x10\r\n\r\n", 41},
      {"CloseKeyResp",
       [] {
         CloseKeyRespMsg m(0);
         return Serialize(m);
       },
       "Status =00000000\r\n\r\n", 20},
      {"CreateKeyResp",
       [] {
         CreateKeyRespMsg m(0, H(0x12), 1);
         return Serialize(m);
       },
       "Status =00000000\r\nKeyHandle =0x12\r\nDisposition =00000001\r\n\r\n", 74},
      {"DeleteKeyResp",
       [] {
         DeleteKeyRespMsg m(0xC7F10004u);
         return Serialize(m);
       },
       "Status =C7F10004\r\n\r\n", 20},
      {"DeleteValueResp",
       [] {
         DeleteValueRespMsg m(0xC7F1000Bu);
         return Serialize(m);
       },
       "Status =C7F1000B\r\n\r\n", 20},
      {"EnumKeyResp",
       [] {
         EnumKeyRespMsg m(0, "Sub", 0x123456789ull);
         return Serialize(m);
       },
       "Status =00000000\r\nLastWriteTime =0000000123456789\r\nSubKeyName =Sub\r\n\r\n", 70},
      {"EnumValueResp",
       [&] {
         EnumValueRespMsg m(0, "n", 2, body.data(), 7);
         return Serialize(m);
       },
       "Status =00000000\r\nValueType =00000002\r\nValueName =n\r\n\r\n" + body, 62},
      {"OpenKeyResp",
       [] {
         OpenKeyRespMsg m(0xC7F1000Bu, H(0));
         return Serialize(m);
       },
       "Status =C7F1000B\r\nKeyHandle =(nil)\r\n\r\n", 51},
      {"QueryValueResp",
       [] {
         // Eight different bytes show that the data keeps its order whatever the value type is.
         QueryValueRespMsg m(0, 4, "\x88\x77\x66\x55\x44\x33\x22\x11", 8);
         return Serialize(m);
       },
       "Status =00000000\r\nValueType =00000004\r\n\r\n\x88\x77\x66\x55\x44\x33\x22\x11", 49},
      {"SetValueResp",
       [] {
         SetValueRespMsg m(0xC7F10007u);
         return Serialize(m);
       },
       "Status =C7F10007\r\n\r\n", 20},
      {"QueryInfoKeyResp",
       [] {
         // These fields all have a fixed width, so the text is as long as the template, 207 bytes.
         // Different numbers in neighbouring fields expose two that are swapped.
         QueryInfoKeyRespMsg m(0, 1, 2, 3, 4, 5, 6, 0xFEDCBA9876543210ull);
         return Serialize(m);
       },
       "Status =00000000\r\nSubKeyCount =00000001\r\nMaxSubKeyLength =00000002\r\n"
       "MaxClassLength =00000003\r\nValueCount =00000004\r\nMaxValueNameLength =00000005\r\n"
       "MaxValueLength =00000006\r\nLastWriteTime =FEDCBA9876543210\r\n\r\n",
       207},
  };
  for (const Golden &c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = c.make();
    ASSERT_EQ(w.bytes.size(), c.reported);
    // Ends the test if the text is longer than reported; the subtraction for the padding below
    // would otherwise wrap around to a huge size.
    ASSERT_LE(c.text.size(), c.reported);
    EXPECT_EQ(w.bytes.substr(0, c.text.size()), c.text);
    EXPECT_EQ(w.bytes.substr(c.text.size()), std::string(c.reported - c.text.size(), '\0'));
  }
  // The written texts: 26 bytes for CloseKey, 100 for CreateKey.
  EXPECT_EQ(std::string("Type01\r\nKeyHandle =0x5\r\n\r\n").size(), 26u);
  // Index 2 is the CreateKeyReq case, so a case inserted ahead of it would move this check to
  // another message.
  EXPECT_EQ(cases[2].text.size(), 100u);
}

// The template lengths reappear in the sizes used by other tests, such as 95 for CreateKeyReq and
// 41 for CloseKeyReq. A blank added to or taken from a template therefore changes reported lengths
// and not just its look.
TEST_F(MsgTest, TemplatesReadAsTheCatalogue) {
  EXPECT_STREQ(CreateKeyReqMsgTemplateS,
               "Type02\r\nParentKeyHandle =0xXXXXXXXXXXXXXXXX\r\nFlags = XXXXXXXX\r\n"
               "Access = XXXXXXXX\r\nKeyName =\r\n\r\n");
  EXPECT_STREQ(SetValueReqMsgTemplateS, "Type09\r\nKeyHandle =0xXXXXXXXXXXXXXXXX\r\nValueType "
                                        "=XXXXXXXX\r\nValueName =\r\n\r\n");
  EXPECT_STREQ(QueryInfoKeyReqMsgTemplateS, "Type0A\r\nKeyHandle =0xXXXXXXXXXXXXXXXX\r\n\r\n");
  EXPECT_STREQ(EnumKeyRespMsgTemplateS,
               "Status =XXXXXXXX\r\nLastWriteTime =XXXXXXXXXXXXXXXX\r\nSubKeyName =\r\n\r\n");
  EXPECT_STREQ(EnumValueRespMsgTemplateS,
               "Status =XXXXXXXX\r\nValueType =XXXXXXXX\r\nValueName =\r\n\r\n");
  EXPECT_STREQ(CreateKeyRespMsgTemplateS, "Status =XXXXXXXX\r\nKeyHandle =0xXXXXXXXXXXXXXXXX\r\n"
                                          "Disposition =XXXXXXXX\r\n\r\n");
}

TEST_F(MsgTest, ConstructorCopiesAndDefaults) {
  std::string name = "Port";
  unsigned char data[3] = {1, 2, 3};
  SetValueReqMsg m(H(9), name.c_str(), 4, data, 3);
  // The sources are changed after construction; the old values below show that the message holds
  // copies of both name and data.
  name[0] = 'X';
  data[0] = 9;
  EXPECT_EQ(m.m_valueName, "Port");
  ASSERT_NE(m.m_pValueData, nullptr);
  EXPECT_EQ(m.m_pValueData[0], 1);

  // A null name becomes an empty string, and null data with length 0 stays a null pointer.
  SetValueReqMsg empty(H(9), nullptr, 4, nullptr, 0);
  EXPECT_EQ(empty.m_valueName, "");
  EXPECT_EQ(empty.m_pValueData, nullptr);
  EXPECT_EQ(empty.m_valueDataLen, 0u);
}

TEST_F(MsgTest, SetValueRequestShorterThanItsTemplateParses) {
  SetValueReqMsg m(H(5), "Port", 1, "\x01\x00\x00\x00", 4);
  Wire w = Serialize(m);
  // The SetValueReq template has 75 bytes and this complete request 68, so a minimum length taken
  // from the template would refuse valid requests.
  ASSERT_EQ(w.bytes.size(), 68u);
  auto back = Parse<SetValueReqMsg>(w.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(U(back->m_keyHandle), 5u);
  EXPECT_EQ(back->m_valueType, 1u);
  EXPECT_EQ(back->m_valueName, "Port");
  ASSERT_EQ(back->m_valueDataLen, 4u);
  EXPECT_EQ(std::memcmp(back->m_pValueData, "\x01\x00\x00\x00", 4), 0);
}

TEST_F(MsgTest, SetValueRequestWithEmptyNameAndNoData) {
  // The text ends right at the empty line. With nothing left for a body, the data pointer is null
  // and not an empty array.
  auto back = Parse<SetValueReqMsg>(
      "Type09\r\nKeyHandle =0x5\r\nValueType =00000001\r\nValueName =\r\n\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->m_valueName, "");
  EXPECT_EQ(back->m_pValueData, nullptr);
  EXPECT_EQ(back->m_valueDataLen, 0u);
}

TEST_F(MsgTest, SetValueRequestBodyStopsAtFewerThanTwoBytes) {
  // Without an empty line the scan ends with one byte left: that byte is the body.
  auto back =
      Parse<SetValueReqMsg>("Type09\r\nKeyHandle =0x5\r\nValueType =1\r\nValueName =P\r\nZ");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->m_valueDataLen, 1u);
  EXPECT_EQ(back->m_pValueData[0], 'Z');
}

TEST_F(MsgTest, CreateKeyRequestReadsOtherOrdersAndTemplateBlanks) {
  // Three spellings of one request: blanks after the equals sign, reverse order with a handle
  // lacking 0x, and an unknown first line with a foreign header and a repeated handle. The last
  // shows that deserialize does not check the type line, and that the first of two handles counts,
  // 0x80000002 and not 0x1.
  const std::string texts[] = {
      "Type02\r\nParentKeyHandle =0x80000002\r\nFlags = 00000001\r\nAccess = 0000000F\r\n"
      "KeyName =Software\r\n\r\n",
      "Type02\r\nKeyName =Software\r\nAccess =F\r\nFlags =0x1\r\nParentKeyHandle =80000002\r\n"
      "\r\n",
      "TypeXX\r\nFoo =1\r\nParentKeyHandle =0x80000002\r\nParentKeyHandle =0x1\r\n"
      "Flags =00000001\r\nAccess =0000000F\r\nKeyName =Software\r\n\r\n",
  };
  for (std::string text : texts) {
    SCOPED_TRACE(text);
    // 95 is the template length and 8 that of "Software", together the length of a serialised
    // request with this name. Shorter texts are filled up with zeros so that they are not refused
    // for their size.
    text.resize(std::max<size_t>(text.size(), 95 + 8), '\0');
    auto m = Parse<CreateKeyReqMsg>(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(U(m->m_parentKeyHandle), 0x80000002u);
    EXPECT_EQ(m->m_flags, 1u);
    EXPECT_EQ(m->m_access, 0xFu);
    EXPECT_EQ(m->m_keyName, "Software");
  }
}

TEST_F(MsgTest, RefusesTextsShorterThanTheTemplate) {
  // The whole text has 41 bytes, as long as the template, so the cut leaves it a single byte
  // short.
  const std::string fortyBytes =
      std::string("Status =00000000\r\nValueType =00000004\r\n\r\n").substr(0, 40);
  ASSERT_EQ(fortyBytes.size(), 40u);
  EXPECT_FALSE(Parse<QueryValueRespMsg>(fortyBytes));
  EXPECT_EQ(
      CaptureLog::count("QueryValueRespMsg::deserialize- Serialized object lenght is too short\n"),
      1u);

  // None of the ten response classes may take this text for a response, or a caller would read a
  // status out of it.
  const std::string processingError(ProcessingErrorS);
  EXPECT_FALSE(Parse<CloseKeyRespMsg>(processingError));
  EXPECT_FALSE(Parse<CreateKeyRespMsg>(processingError));
  EXPECT_FALSE(Parse<DeleteKeyRespMsg>(processingError));
  EXPECT_FALSE(Parse<DeleteValueRespMsg>(processingError));
  EXPECT_FALSE(Parse<EnumKeyRespMsg>(processingError));
  EXPECT_FALSE(Parse<EnumValueRespMsg>(processingError));
  EXPECT_FALSE(Parse<OpenKeyRespMsg>(processingError));
  EXPECT_FALSE(Parse<QueryValueRespMsg>(processingError));
  EXPECT_FALSE(Parse<SetValueRespMsg>(processingError));
  EXPECT_FALSE(Parse<QueryInfoKeyRespMsg>(processingError));
  EXPECT_EQ(
      CaptureLog::count("CreateKeyRespMsg::deserialize- Serialized object lenght is too short\n"),
      1u);

  // A CloseKey request one byte short of its 41.
  CloseKeyReqMsg close(H(0x123456789ABCDEF0ull));
  // The 16-digit handle leaves no padding, so the 41 bytes are all text and the cut below removes
  // the final LF.
  Wire w = Serialize(close);
  EXPECT_TRUE(Parse<CloseKeyReqMsg>(w.bytes));
  EXPECT_FALSE(Parse<CloseKeyReqMsg>(w.bytes.substr(0, 40)));
  // A null text with length 0 or a negative length has to be turned away before a byte is read.
  // The negative ones also show that the length is not taken for a large unsigned size.
  EXPECT_FALSE(CloseKeyReqMsg::deserialize(nullptr, 0));
  EXPECT_FALSE(CloseKeyReqMsg::deserialize(nullptr, -5));
  EXPECT_FALSE(SetValueReqMsg::deserialize(nullptr, -5));
}

TEST_F(MsgTest, MissingFieldsAreLogged) {
  // A lower-case header name does not count.
  std::string text = "Type01\r\nkeyhandle =0x5\r\n\r\n";
  // Filled up to the template's 41 bytes, so that the refusal comes from the missing field and not
  // from the length.
  text.resize(41, '\0');
  EXPECT_FALSE(Parse<CloseKeyReqMsg>(text));
  EXPECT_EQ(CaptureLog::count("CloseKeyReqMsg::deserialize- Not all parameters obtained\n"), 1u);

  // A field after the empty line does not count.
  std::string late = "Status =00000000\r\n\r\nKeyHandle =0x5\r\n";
  // 51 is the OpenKeyResp template length; without the filling the text would fail as too short
  // and never reach the field check.
  late.resize(51, '\0');
  EXPECT_FALSE(Parse<OpenKeyRespMsg>(late));
  EXPECT_EQ(CaptureLog::count("OpenKeyRespMsg::deserialize- Not all parameters obtained\n"), 1u);

  // The SetValue response fails without a log line.
  CaptureLog::clear();
  // This text has 20 bytes, as many as the template, so it is the missing Status line that makes
  // it fail.
  EXPECT_FALSE(Parse<SetValueRespMsg>("Result =00000000\r\n\r\n"));
  EXPECT_TRUE(CaptureLog::lines().empty());

  // Without any CR LF a request has no header lines.
  EXPECT_FALSE(Parse<SetValueReqMsg>("Type09"));
  EXPECT_FALSE(Parse<SetValueReqMsg>("Type09\r\n"));
  EXPECT_FALSE(Parse<SetValueReqMsg>(""));
}

TEST_F(MsgTest, ReadsFieldsByKind) {
  // The text with (nil) has 38 bytes, and 13 zeros bring it to the 51 of the template. The handle
  // reads as zero.
  auto open = Parse<OpenKeyRespMsg>(std::string("Status =00000000\r\nKeyHandle =(nil)\r\n\r\n") +
                                    std::string(13, '\0'));
  ASSERT_TRUE(open);
  EXPECT_EQ(U(open->m_keyHandle), 0u);

  auto info = Parse<QueryInfoKeyRespMsg>(
      "Status =C7F10004\r\nSubKeyCount =00000001\r\nMaxSubKeyLength =00000002\r\n"
      "MaxClassLength =00000003\r\nValueCount =00000004\r\nMaxValueNameLength =00000005\r\n"
      "MaxValueLength =00000006\r\nLastWriteTime =0000000123456789\r\n\r\n");
  ASSERT_TRUE(info);
  // A failure status does not stop the parser: the remaining fields are read and kept as well.
  EXPECT_EQ(info->m_status, 0xC7F10004u);
  EXPECT_EQ(info->m_lastWriteTime, 0x123456789ull);
  EXPECT_EQ(info->m_maxValueLength, 6u);

  // A 32-bit field keeps the low 32 bits of a longer value.
  std::string wide = "Status =1C7F10004\r\n\r\n";
  auto status = Parse<CloseKeyRespMsg>(wide);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->m_status, 0xC7F10004u);
}

TEST_F(MsgTest, NamesWithCrLfOrNulArriveCut) {
  // Names are written without escaping, so this one breaks its own line. "ware" then stands on a
  // line that is no known header and is skipped.
  CreateKeyReqMsg crlf(H(1), "Soft\r\nware", 0, 0);
  auto back = Parse<CreateKeyReqMsg>(Serialize(crlf).bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->m_keyName, "Soft");

  // A lone CR stays in the name.
  CreateKeyReqMsg cr(H(1), "Soft\rware", 0, 0);
  back = Parse<CreateKeyReqMsg>(Serialize(cr).bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->m_keyName, "Soft\rware");

  std::string withNul = "Type03\r\nParentKeyHandle =0x1\r\nKeyName =So";
  // The NUL is appended as a string of length 1, because inside a plain literal it would end the
  // text early.
  withNul += std::string(1, '\0') + "ft\r\n\r\n";
  // Well above the 58 bytes of the DeleteKeyReq template, so the length check lets the text
  // through.
  withNul.resize(64, '\0');
  auto del = Parse<DeleteKeyReqMsg>(withNul);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->m_keyName, "So");

  // A SetValue name with CR LF CR LF: the rest of the name becomes data.
  SetValueReqMsg set(H(1), "a\r\n\r\nb", 2, "c", 1);
  auto setBack = Parse<SetValueReqMsg>(Serialize(set).bytes);
  ASSERT_TRUE(setBack);
  EXPECT_EQ(setBack->m_valueName, "a");
  ASSERT_EQ(setBack->m_valueDataLen, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(setBack->m_pValueData), 6), "b\r\n\r\nc");
}

TEST_F(MsgTest, LengthBeyondIntMaxThrowsWithOutputsCleared) {
  // The length is refused before any data byte is read.
  unsigned char byte = 0;
  // Made with the tag constructor and filled by hand, because the ordinary constructor copies its
  // data and there is just one byte behind this length.
  SetValueReqMsg m{MsgParseTag{}};
  m.m_pValueData = &byte;
  m.m_valueDataLen = 0xFFFFFFFFu;
  // Both outputs start with junk to show that serialize clears them before it throws. A caller
  // that cleans up after the exception then finds a null pointer and length 0.
  char *out = reinterpret_cast<char *>(1);
  int len = -1;
  EXPECT_THROW(m.serialize(&out, &len), std::bad_alloc);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  m.m_pValueData = nullptr; // not ours to free
  m.m_valueDataLen = 0;
}

TEST_F(MsgTest, ClassifiesRequests) {
  struct Case {
    std::string text;
    ReqMessage::MessageTypes type;
  };
  // The type has to be followed directly by CR; the LF is not needed, as "Type0A\r" shows, while
  // "Type01" alone or with a blank does not match. Letter case counts, so 0a is unknown. The
  // numbering is hexadecimal: the tenth request is 0A, and 10 is no type.
  const Case cases[] = {
      {"Type01\r\n", ReqMessage::CloseKeyReqMsgType},
      {"Type02\r\n", ReqMessage::CreateKeyReqMsgType},
      {"Type03\r\n", ReqMessage::DeleteKeyReqMsgType},
      {"Type04\r\n", ReqMessage::DeleteValueReqMsgType},
      {"Type05\r\n", ReqMessage::EnumKeyReqMsgType},
      {"Type06\r\n", ReqMessage::EnumValueReqMsgType},
      {"Type07\r\n", ReqMessage::OpenKeyReqMsgType},
      {"Type08\r\n", ReqMessage::QueryValueReqMsgType},
      {"Type09\r\n", ReqMessage::SetValueReqMsgType},
      {"Type0A\r", ReqMessage::QueryInfoKeyReqMsgType},
      {"Type0a\r\n", ReqMessage::UnknownReqMsgType},
      {"Type0B\r\n", ReqMessage::UnknownReqMsgType},
      {"Type10\r\n", ReqMessage::UnknownReqMsgType},
      {"Type01", ReqMessage::UnknownReqMsgType},
      {"Type01 \r\n", ReqMessage::UnknownReqMsgType},
      {"\r\n", ReqMessage::UnknownReqMsgType},
      {"", ReqMessage::UnknownReqMsgType},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Emptied per case, so that the count below shows whether this text alone caused the line.
    CaptureLog::clear();
    std::unique_ptr<char[]> exact(new char[c.text.size() + 1]);
    std::memcpy(exact.get(), c.text.data(), c.text.size());
    EXPECT_EQ(ReqMessage::getReqMsgType(exact.get(), static_cast<int>(c.text.size())), c.type);
    EXPECT_EQ(CaptureLog::count("ReqMessage::getReqMsgType- No match found\n"),
              c.type == ReqMessage::UnknownReqMsgType ? 1u : 0u);
  }
}

TEST_F(MsgTest, TracesCarryTheClassName) {
  CaptureLog::setDebugLevel(1);
  {
    // The inner block ends the life of this message while tracing is still on, which makes its
    // destructor's End line the last one captured.
    SetValueRespMsg m(0);
    char *out;
    int len;
    m.serialize(&out, &len);
    // The parsed copy is destroyed at once, so its destructor lines come before those of m.
    delete SetValueRespMsg::deserialize(out, len);
    delete[] out;
  }
  CaptureLog::setDebugLevel(0);
  std::vector<std::string> texts;
  for (const cvtest::LogLine &line : CaptureLog::lines()) {
    texts.push_back(line.text);
  }
  // Stops the test when lines are missing, because the fixed indexes below would otherwise run
  // past the vector.
  ASSERT_GE(texts.size(), 10u);
  EXPECT_EQ(texts[0], "SetValueRespMsg::SetValueRespMsg- Start\n");
  EXPECT_EQ(texts[1], "SetValueRespMsg::SetValueRespMsg- End\n");
  EXPECT_EQ(texts[2], "SetValueRespMsg::serialize- Start\n");
  EXPECT_EQ(texts[3], "SetValueRespMsg::serialize- End\n");
  EXPECT_EQ(texts[4], "SetValueRespMsg::deserialize- Start\n");
  // rfind with position 0 tests for a prefix; the address after 0x differs from run to run and is
  // left out.
  EXPECT_EQ(texts[7].rfind("SetValueRespMsg::deserialize- End, retObj = 0x", 0), 0u);
  EXPECT_EQ(texts.back(), "SetValueRespMsg::~SetValueRespMsg- End\n");
}

// ---- Round trip over random messages of every class -------------------------

class Random {
public:
  explicit Random(uint32_t seed) : m_gen(seed) {}

  // Mixes handle widths: zero, which is written as (nil), eight-digit values, small ones and full
  // 64-bit ones. The amount of padding after the text changes with them.
  uint64_t handle() {
    switch (m_gen() % 6) {
    case 0:
      return 0;
    case 1:
      return 0x80000000u;
    case 2:
      return 0x80000001u;
    case 3:
      return 0x80000002u;
    case 4:
      return m_gen() % 100;
    default:
      return (static_cast<uint64_t>(m_gen()) << 32) | m_gen();
    }
  }
  // About one draw in three has all bits set, so the top of the range turns up often.
  uint32_t number() { return m_gen() % 3 == 0 ? 0xFFFFFFFFu : m_gen(); }
  uint64_t time() { return (static_cast<uint64_t>(m_gen()) << 32) | m_gen(); }

  // Any bytes but NUL and the pair CR LF.
  std::string name() {
    std::string s(m_gen() % 40, 'a');
    for (size_t i = 0; i < s.size(); ++i) {
      char c;
      do {
        // A third of the draws come from five characters that matter to the header syntax. LF is
        // refused only right after CR, since that pair would cut the name; a CR at the very end is
        // allowed and must come back, although the line then ends in CR CR LF.
        c = static_cast<char>(m_gen() % 3 == 0 ? "\r\n =x"[m_gen() % 5] : m_gen() % 256);
      } while (c == '\0' || (c == '\n' && i > 0 && s[i - 1] == '\r'));
      s[i] = c;
    }
    return s;
  }
  std::string body() {
    // About a third of the bodies are empty, the others have up to 299 bytes.
    std::string s(m_gen() % 3 == 0 ? 0 : m_gen() % 300, '\0');
    for (char &c : s) {
      // A quarter of the bytes are CR, LF or NUL, so bodies can contain empty lines of their own,
      // which must not end the data.
      c = m_gen() % 4 == 0 ? "\r\n\0"[m_gen() % 3] : static_cast<char>(m_gen());
    }
    return s;
  }

private:
  std::mt19937 m_gen;
};

// Fills a blank message through the field table, serialises it, checks the zero padding, parses
// the bytes and compares the two objects by the same table. A field added to the table is covered
// without a change here. A failing ASSERT leaves this function only, so the caller has to ask for
// fatal failures itself.
template <class C> void RoundTrip(Random &rnd) {
  using D = MsgDesc<C>;
  C msg{MsgParseTag{}};
  for (const Field<C> &f : D::kFields) {
    switch (f.kind) {
    case FieldKind::Handle:
      msg.*f.handle = H(rnd.handle());
      break;
    case FieldKind::Number:
      msg.*f.number = rnd.number();
      break;
    case FieldKind::Time:
      msg.*f.time = rnd.time();
      break;
    case FieldKind::Name:
      if (f.name) {
        msg.*f.name = rnd.name();
      }
      break;
    }
  }
  std::string body;
  if constexpr (D::kHasBody) {
    body = rnd.body();
    // The message owns this array from here on and frees it when destroyed, so it has to come from
    // new[]. An empty body is a null pointer, just as a parsed message has it.
    msg.*D::kData = body.empty() ? nullptr : new unsigned char[body.size()];
    if (!body.empty()) {
      std::memcpy(msg.*D::kData, body.data(), body.size());
    }
    msg.*D::kDataLen = static_cast<UINT32>(body.size());
  }

  char *out = nullptr;
  int len = 0;
  msg.serialize(&out, &len);
  std::unique_ptr<char[]> owner(out);
  ASSERT_GE(len, 0);
  // Everything after the text's empty line (and its body) is zero.
  const char *emptyLine = nullptr;
  // The bound keeps the four-byte comparison inside the buffer. The search stops at the first
  // match because a body may hold further empty lines; the names cannot cause an early match,
  // since they never contain CR LF.
  for (int i = 0; i + 3 < len; ++i) {
    if (std::memcmp(out + i, "\r\n\r\n", 4) == 0) {
      emptyLine = out + i + 4;
      break;
    }
  }
  ASSERT_NE(emptyLine, nullptr);
  const char *padding = emptyLine;
  if constexpr (D::kHasBody) {
    // The body lies between the empty line and the padding and may hold any bytes, so it is
    // skipped before the zero check.
    padding += body.size();
  }
  for (const char *p = padding; p < out + len; ++p) {
    ASSERT_EQ(*p, '\0') << "padding byte " << (p - out) << " of " << D::kName;
  }

  std::unique_ptr<C> back(Parse<C>(std::string(out, static_cast<size_t>(len))));
  ASSERT_TRUE(back) << D::kName;
  for (const Field<C> &f : D::kFields) {
    switch (f.kind) {
    case FieldKind::Handle:
      EXPECT_EQ(back.get()->*f.handle, msg.*f.handle) << D::kName << " " << f.header;
      break;
    case FieldKind::Number:
      EXPECT_EQ(back.get()->*f.number, msg.*f.number) << D::kName << " " << f.header;
      break;
    case FieldKind::Time:
      EXPECT_EQ(back.get()->*f.time, msg.*f.time) << D::kName << " " << f.header;
      break;
    case FieldKind::Name:
      EXPECT_EQ(back.get()->*f.name, msg.*f.name) << D::kName << " " << f.header;
      break;
    }
  }
  if constexpr (D::kHasBody) {
    // Has to be fatal: memcmp below reads body.size() bytes from the parsed data.
    ASSERT_EQ(back.get()->*D::kDataLen, body.size()) << D::kName;
    if (!body.empty()) {
      EXPECT_EQ(std::memcmp(back.get()->*D::kData, body.data(), body.size()), 0) << D::kName;
    } else {
      EXPECT_EQ(back.get()->*D::kData, nullptr);
    }
  }
}

TEST_F(MsgTest, RandomMessagesRoundTrip) {
  // The fixed seed makes a failure repeat on the next run. The classes draw from one generator in
  // turn, so adding or moving a call below changes the messages that later ones get.
  Random rnd(2033);
  for (int i = 0; i < 300; ++i) {
    RoundTrip<CloseKeyReqMsg>(rnd);
    RoundTrip<CreateKeyReqMsg>(rnd);
    RoundTrip<DeleteKeyReqMsg>(rnd);
    RoundTrip<DeleteValueReqMsg>(rnd);
    RoundTrip<EnumKeyReqMsg>(rnd);
    RoundTrip<EnumValueReqMsg>(rnd);
    RoundTrip<OpenKeyReqMsg>(rnd);
    RoundTrip<QueryValueReqMsg>(rnd);
    RoundTrip<SetValueReqMsg>(rnd);
    RoundTrip<QueryInfoKeyReqMsg>(rnd);
    RoundTrip<CloseKeyRespMsg>(rnd);
    RoundTrip<CreateKeyRespMsg>(rnd);
    RoundTrip<DeleteKeyRespMsg>(rnd);
    RoundTrip<DeleteValueRespMsg>(rnd);
    RoundTrip<EnumKeyRespMsg>(rnd);
    RoundTrip<EnumValueRespMsg>(rnd);
    RoundTrip<OpenKeyRespMsg>(rnd);
    RoundTrip<QueryValueRespMsg>(rnd);
    RoundTrip<SetValueRespMsg>(rnd);
    RoundTrip<QueryInfoKeyRespMsg>(rnd);
    // Ends the loop after the first round with a fatal failure, instead of repeating the same
    // error for up to 300 rounds.
    if (HasFatalFailure()) {
      return;
    }
  }
}

} // namespace
