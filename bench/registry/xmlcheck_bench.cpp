// The import's check of a registry file (CheckRegistryXml), which every
// export also runs over the text it writes: a generated registry in the
// export's own layout (a TAB a level, each tag on a line of its own), 50
// keys below HKLM with 100 subkeys each, four values a key.
#include "regxmlcheck.h"
#include "umbo/runtime/startup.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Value(std::string &text, const std::string &indent, const char *pszName, const char *pszType,
           const std::string &data) {
  text += indent + "<kval name=\"" + pszName + "\" type=\"" + pszType + "\">\n";
  text += indent + "\t<value>" + data + "</value>\n";
  text += indent + "</kval>\n";
}

void Key(std::string &text, size_t level, const std::string &name, size_t children,
         unsigned &serial) {
  const std::string indent(level, '\t');
  char time[32];
  snprintf(time, sizeof time, "0x5f%06x", ++serial);
  text += indent + "<key name=\"" + name + "\" lastwritetime=\"" + time + "\">\n";
  const std::string inner = indent + "\t";
  char number[32];
  snprintf(number, sizeof number, "0x%x", serial * 2654435761u);
  Value(text, inner, "Port", "uint32", number);
  Value(text, inner, "Path", "string", "/opt/tolvar/some/path/" + name + "/file.conf");
  Value(text, inner, "Blob", "binary", "00112233445566778899aabbccddeeff0011223344556677");
  text += inner + "<kval name=\"Names\" type=\"mstring\">\n";
  text += inner + "\t<value>alpha-" + std::to_string(serial) + "</value>\n";
  text += inner + "\t<value>beta</value>\n";
  text += inner + "</kval>\n";
  for (size_t i = 0; i < children; ++i)
    Key(text, level + 1, "Sub" + std::to_string(i), 0, serial);
  text += indent + "</key>\n";
}

const std::string &ExportText() {
  static const std::string text = [] {
    std::string t = "<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\">\n";
    unsigned serial = 0;
    for (int i = 0; i < 50; ++i)
      Key(t, 1, "Top" + std::to_string(i), 100, serial);
    t += "</key>\n<key xmlns=\"\" name=\"HKEY_CLASSES_ROOT\"/>";
    return t;
  }();
  return text;
}

void BM_CheckExportText(benchmark::State &state) {
  // One start-up for the run, so that each check's own is only counted.
  static const bool started = umboStartup() == TK_OK;
  if (!started)
    abort();
  const std::string &text = ExportText();
  for (auto _ : state) {
    regengine::XmlCheckResult result;
    regengine::CheckRegistryXml(text.data(), text.size(), result);
    if (result.errors != 0 || result.keys != 5052)
      state.SkipWithError("the generated registry did not pass its check");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckExportText)->Unit(benchmark::kMillisecond);

} // namespace
