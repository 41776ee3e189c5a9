// kstl's syslog lines, read from a datagram socket bound at /dev/log inside a
// private mount namespace, so the machine's own log is never touched.
#include "kstl_internal.h"
#include "fresh_child.h"
#include "syslog_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace {

using syslogtest::BindPrivateDevLog;
using syslogtest::NextLine;

// Loads the module as a host would, through its class object and factory, and reads what it writes
// to syslog. Each test works in a child process: it binds the private socket and sets the
// environment first, then starts the module, creates an instance and reads the lines from the
// socket. That order matters, because start-up itself logs and a line sent before the socket
// exists would be missed. The start-up tests print a marker line last, so that they know where the
// output to compare ends.
IKstl *StartAndCreate() {
  void *cf = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &cf), 0u);
  auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
  void *out = nullptr;
  EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_ITolvarKstl_1, &out), 0u);
  return static_cast<IKstl *>(out);
}

TEST(syslog, DebugPrintGoesOutUnderTheKstlIdentityAtUserInfo) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    // The child may have inherited this variable, and the test needs it absent.
    unsetenv("KSTL_DO_NOT_OVERWRITE_OPENLOG");
    EXPECT_EQ(DllStart(), 0u); // its own debug line stays out: mask 0x7f
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("hello %d from %s"), 42, "test");
    std::string line = NextLine(fd);
    // The syslog priority is facility times 8 plus severity: user is 1 and info is 6, so 14. An
    // error line carries 8 + 3 = 11.
    EXPECT_EQ(line.rfind("<14>", 0), 0u) << line;
    EXPECT_NE(line.find("[KSTL]"), std::string::npos) << line;
    EXPECT_NE(line.find("hello 42 from test"), std::string::npos) << line;
    DllStop();
  });
}

TEST(syslog, HostIdentityIsKeptWhenAskedTo) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 1);
    // Sets the host's identity before the module starts, so the test can tell whether start-up
    // replaces it. LOG_NDELAY connects at once rather than at the first message.
    openlog("hostident", LOG_NDELAY, LOG_USER);
    EXPECT_EQ(DllStart(), 0u);
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("kept"));
    std::string line = NextLine(fd);
    EXPECT_NE(line.find("hostident"), std::string::npos) << line;
    EXPECT_EQ(line.find("[KSTL]"), std::string::npos) << line;
    EXPECT_NE(line.find("kept"), std::string::npos) << line;
  });
}

// Lines up to the first one holding `marker` (excluded); empty on time-out.
std::vector<std::string> LinesBefore(int fd, const std::string &marker) {
  std::vector<std::string> lines;
  // An empty line from NextLine means that none came in time, which ends the loop and fails the
  // test below.
  for (std::string line = NextLine(fd); !line.empty(); line = NextLine(fd)) {
    if (line.find(marker) != std::string::npos) {
      return lines;
    }
    lines.push_back(line);
  }
  ADD_FAILURE() << "no line with " << marker;
  return lines;
}

// True when `line` has priority `prefix` ("<14>") and holds `text`.
bool Holds(const std::string &line, const char *prefix, const std::string &text) {
  // rfind with position 0 can match only at the start, so this is a "begins with" test.
  return line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos;
}

TEST(syslog, CodePageChoiceIsLoggedWhenAsked) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    unsetenv("KSTL_DO_NOT_OVERWRITE_OPENLOG");
    // Fixes the locale, so the fallback has one known name: ANSI_X3.4-1968 is what the C library
    // calls the character set of the C locale.
    setenv("LC_ALL", "C", 1);
    // A page that cannot be opened, so start-up takes the path with the error lines and the
    // fallback.
    setenv("CORVANE_CODE_PAGE", "NO-SUCH-PAGE", 1);
    setenv("CORVANE_LOG_CODE_PAGE", "1", 1);
    EXPECT_EQ(DllStart(), 0u);
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    // A refused free logs at user.debug, which the mask hides.
    int onStack = 0;
    // The address of a local variable never came from the allocator, so the free is refused. If
    // its debug line got past the mask, the number of lines below would be wrong.
    EXPECT_EQ(k->lpVtbl->KsoFreeMemory(k, &onStack), 0xC7F11001u);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("end of start-up"));
    const std::vector<std::string> lines = LinesBefore(fd, "end of start-up");
    const std::vector<std::pair<const char *, std::string>> expected = {
        {"<14>", "Obtaining OEM Code Page setting from CORVANE_CODE_PAGE environment variable"},
        {"<14>", "CORVANE_CODE_PAGE=NO-SUCH-PAGE"},
        {"<11>", "CodePageValid: Unable to open conversion descriptor UNICODE-NO-SUCH-PAGE"},
        {"<11>", "Did not find support for NO-SUCH-PAGE in the system, setting OEM Code Page to "
                 "ANSI_X3.4-1968"},
        {"<11>", "Either add support for the code page or modify the configuration of the system"},
        {"<11>", "Note: You can set the OEM Code Page Setting via the CORVANE_CODE_PAGE variable"},
        {"<14>", "Setting OEM Code Page to ANSI_X3.4-1968"},
        {"<14>", "Setting ANSI Code Page to ANSI_X3.4-1968"},
    };
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(Holds(lines[i], expected[i].first, expected[i].second)) << lines[i];
    }
    DllStop();
  });
}

TEST(syslog, UnusablePageIsLoggedEvenWhenTheChoiceIsNot) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    unsetenv("KSTL_DO_NOT_OVERWRITE_OPENLOG");
    // With the request unset, the seven other lines of the previous test must not appear; the
    // failed conversion is reported regardless.
    unsetenv("CORVANE_LOG_CODE_PAGE");
    setenv("CORVANE_CODE_PAGE", "NO-SUCH-PAGE", 1);
    EXPECT_EQ(DllStart(), 0u);
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("end of start-up"));
    const std::vector<std::string> lines = LinesBefore(fd, "end of start-up");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Holds(lines[0], "<11>",
                      "CodePageValid: Unable to open conversion descriptor UNICODE-NO-SUCH-PAGE"))
        << lines[0];
    DllStop();
  });
}

} // namespace
