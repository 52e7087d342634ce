#include "scopecodec/scopecodec.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale>
#include <memory>
#include <rapidxml/rapidxml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(SCOPECODEC_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Case {
  std::string name;
  int code;
};

std::vector<Case> readCases() {
  std::vector<Case> cases;
  std::istringstream in(readFixture("cases.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    cases.push_back({line.substr(0, tab), std::stoi(line.substr(tab + 1))});
  }
  return cases;
}

// Decodes an exact-size heap copy; `xml` stays "untouched" unless set.
int decode(const std::string& bytes, std::string& xml) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  char sentinel = 0;
  char* out = &sentinel;
  int rc = DigScopeDecode(copy.get(), unsigned(bytes.size()), &out);
  if (out == &sentinel) {
    xml = "untouched";
  } else {
    xml = out ? out : "(null)";
    std::free(out);
  }
  return rc;
}

::testing::AssertionResult xmlParses(const std::string& xml) {
  std::vector<char> text(xml.begin(), xml.end());
  text.push_back('\0');
  try {
    rapidxml::xml_document<> doc;
    doc.parse<0>(text.data());
    if (!doc.first_node("DigitalScope"))
      return ::testing::AssertionFailure() << "no DigitalScope root";
  } catch (const rapidxml::parse_error& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  return ::testing::AssertionSuccess();
}

void checkAllCases() {
  auto cases = readCases();
  ASSERT_GT(cases.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string xml;
    int rc = decode(readFixture(c.name + ".bin"), xml);
    ASSERT_EQ(rc, c.code) << DigScopeDecTranslateError(rc);
    if (c.code == 0) {
      EXPECT_EQ(xml, readFixture(c.name + ".xml"));
      EXPECT_TRUE(xmlParses(xml));
    } else {
      EXPECT_EQ(xml, "untouched");
    }
  }
}

// Switches the C and C++ global locales to one with a decimal comma for the
// scope's lifetime, when the system has one.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    previous_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                             "it_IT.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
      if (!std::setlocale(LC_ALL, name)) continue;
      if (std::string(std::localeconv()->decimal_point) != ",") continue;
      try {
        previousGlobal_ = std::locale::global(std::locale(name));
      } catch (const std::exception&) {
      }
      active_ = true;
      return;
    }
    std::setlocale(LC_ALL, previous_.c_str());
  }
  ~DecimalCommaLocale() {
    if (!active_) return;
    std::setlocale(LC_ALL, previous_.c_str());
    std::locale::global(previousGlobal_);
  }
  bool active() const { return active_; }

 private:
  std::string previous_;
  std::locale previousGlobal_;
  bool active_ = false;
};

}  // namespace

// Word widths, dividers, trigger positions and every result code, against
// the results worked out from the capture layout.
TEST(ScopeCodec, CapturesDecodeAsExpected) { checkAllCases(); }

TEST(ScopeCodec, TimesIgnoreADecimalCommaLocale) {
  DecimalCommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no decimal-comma locale installed";
  checkAllCases();
}

TEST(ScopeCodec, EveryResultCodeIsCovered) {
  std::vector<bool> seen(6);
  for (const Case& c : readCases()) seen.at(size_t(c.code)) = true;
  for (int code = 0; code < 6; ++code) EXPECT_TRUE(seen[size_t(code)]) << code;
}

TEST(ScopeCodec, TranslateError) {
  const char* texts[] = {"Successful",
                         "Unsupported API level, upgrade this tool",
                         "Unexpected end of file, data missing",
                         "Invalid data size",
                         "Invalid data header",
                         "Trigger point not found"};
  for (int code = 0; code < 6; ++code) EXPECT_STREQ(DigScopeDecTranslateError(code), texts[code]);
  EXPECT_EQ(DigScopeDecTranslateError(6), nullptr);
  EXPECT_EQ(DigScopeDecTranslateError(-1), nullptr);
  EXPECT_EQ(DigScopeDecTranslateError(INT_MIN), nullptr);
  EXPECT_EQ(DigScopeDecTranslateError(1024), nullptr);
}

TEST(ScopeCodec, CallerMisuse) {
  char* out = nullptr;
  EXPECT_EQ(DigScopeDecode(nullptr, 0, &out), 2);
  EXPECT_EQ(DigScopeDecode(nullptr, 100, &out), 2);
  EXPECT_EQ(out, nullptr);
  // No output pointer: the result still tells.
  std::string config = readFixture("config_only.bin");
  EXPECT_EQ(DigScopeDecode(config.data(), unsigned(config.size()), nullptr), 0);
}

TEST(ScopeCodec, ConcurrentCallsAreIndependent) {
  auto cases = readCases();
  std::vector<std::string> inputs, expected;
  std::vector<int> codes;
  for (const Case& c : cases) {
    inputs.push_back(readFixture(c.name + ".bin"));
    expected.push_back(c.code == 0 ? readFixture(c.name + ".xml") : "untouched");
    codes.push_back(c.code);
  }
  std::vector<int> mismatches(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < inputs.size(); ++i) {
          std::string xml;
          if (decode(inputs[i], xml) != codes[i] || xml != expected[i]) ++mismatches[size_t(t)];
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A capture of channels of the given sample sizes (in bytes, together a
// whole number of words), each sampled at every step, in full blocks.
static std::string largeCapture(int blocks, const std::vector<int>& sampleSizes) {
  constexpr int kStepsPerBlock = 8000;
  int stepBytes = 0;
  for (int size : sampleSizes) stepBytes += size;
  const int wordsPerStep = stepBytes / 2;
  std::string out;
  auto put = [&](auto value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);  // little-endian, as the capture
    out.append(raw, sizeof value);
  };
  out += char(1), out += char(16);
  for (int i = 0; i < 16; ++i) out += char(0xa0 + i);
  out += '\0';
  put(0.5f), put(0.1f), put(uint16_t(0)), put(uint16_t(sampleSizes.size()));
  for (size_t c = 0; c < sampleSizes.size(); ++c) {
    put(uint16_t(0x2000 + c));
    out += char(sampleSizes[c]), out += char(1);
    put(1e-5f);
  }
  put(uint32_t(0x80000000u));  // no trigger expected
  uint16_t sample = 0;
  for (int b = 0; b < blocks; ++b) {
    put(uint16_t(8 / 2 + kStepsPerBlock * wordsPerStep)), put(uint16_t(0)), put(1e-5f);
    for (int w = 0; w < kStepsPerBlock * wordsPerStep; ++w) put(sample += 37);
  }
  return out;
}

// Byte for byte as page by page (VLN_CODEC_PREFAULT=0) and on one thread
// (VLN_CODEC_THREADS=1), with channels of one size and of several (groups of
// channels of unequal size are written side by side).
TEST(ScopeCodec, LargeResultsAreTheSameHoweverTheyAreMade) {
  struct Way {
    const char* prefault;  // null: unset
    const char* threads;
  };
  // The first, on one thread and page by page, is what the others must match.
  const Way ways[] = {
      {"0", "1"}, {nullptr, nullptr}, {"0", nullptr}, {nullptr, "1"}, {nullptr, "2"}};
  const std::vector<int> layouts[] = {{4, 4, 4, 4}, {4, 2, 4, 2, 4}};
  for (const std::vector<int>& layout : layouts) {
    SCOPED_TRACE(std::to_string(layout.size()) + " channels");
    const std::string capture = largeCapture(40, layout);
    std::string xml[std::size(ways)];
    for (size_t i = 0; i < std::size(ways); ++i) {
      const Way& way = ways[i];
      SCOPED_TRACE(std::string("prefault ") + (way.prefault ? way.prefault : "unset") +
                   ", threads " + (way.threads ? way.threads : "unset"));
      way.prefault ? setenv("VLN_CODEC_PREFAULT", way.prefault, 1) : unsetenv("VLN_CODEC_PREFAULT");
      way.threads ? setenv("VLN_CODEC_THREADS", way.threads, 1) : unsetenv("VLN_CODEC_THREADS");
      ASSERT_EQ(decode(capture, xml[i]), 0);
      if (i > 0) {
        EXPECT_TRUE(xml[i] == xml[0]);
      }
    }
    unsetenv("VLN_CODEC_PREFAULT");
    unsetenv("VLN_CODEC_THREADS");
    ASSERT_GT(xml[0].size(), size_t(32) << 20);
    EXPECT_TRUE(xmlParses(xml[0]));
    // Every channel of the data holds a sample for every step, in its own part.
    for (size_t c = 0; c < layout.size(); ++c) {
      const std::string open = "<Channel idx=\"" + std::to_string(c) + "\">";
      const size_t from = xml[0].find(open, xml[0].find("<Data "));
      ASSERT_NE(from, std::string::npos);
      const size_t to = xml[0].find("</Channel>", from);
      size_t samples = 0;
      for (size_t at = xml[0].find("<Sample", from); at < to; at = xml[0].find("<Sample", at + 1))
        ++samples;
      EXPECT_EQ(samples, size_t(40 * 8000)) << "channel " << c;
    }
  }
}
