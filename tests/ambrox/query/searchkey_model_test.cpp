// The search keys against a model: random index shapes filled through
// real documents (so key generation writes the keys and cut-short values
// can be read back from their nodes), random predicates, and walks in both
// directions compared with the operand comparison applied to every value.
//
// Text is used only for equality and patterns: key order is collation
// order, not the order of the text comparison.
//
// --searchkey-cases=N predicates in all (default 2400), --searchkey-seed=S
// or random. A failure prints the seed, the shape and the predicate.
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/kycollate.h"
#include "ambrox/query/operand.h"
#include "support/cursor_support.h"

namespace searchkey_model_tests {

using cursor_test::Pred;
using cursor_test::Value;
using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::IndexDb;

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kRoot = 60;
constexpr TKUINT kSecondAttr = 62;
constexpr unsigned kPredsPerShape = 60;
constexpr unsigned kDocsPerShape = 24;

std::string flagText(const char *pszName) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return "";
}

struct Shape {
  TKUINT uiType; // TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE
  TKUINT uiRules = 0;
  TKUINT uiLanguage = 0;
  bool bDescending = false;
  bool bSecond = false;
  TKUINT uiLimit = 0;
  TKUINT uiAttr = 0;
  IXD *pIxd = nullptr;

  std::string describe() const {
    char sz[160];
    snprintf(sz, sizeof(sz), "type %u rules 0x%X language %u %s%s limit %u",
             static_cast<unsigned>(uiType), static_cast<unsigned>(uiRules),
             static_cast<unsigned>(uiLanguage), bDescending ? "descending" : "ascending",
             bSecond ? " with a second key" : "", static_cast<unsigned>(uiLimit));
    return sz;
  }
};

// One document's value.
struct Entry {
  TKUINT uiType;
  std::string text;
  TKUINT64 ui64Mag = 0;
  bool bNeg = false;
  Bytes bin;
  TKUINT64 ui64DocId = 0;

  QueryValue value() {
    QueryValue qv{};
    if (uiType == TEXT_DATA_TYPE) {
      qv.eValType = UTF8_VAL;
      qv.val.pucBuf = reinterpret_cast<TKBYTE *>(&text[0]);
      qv.uiDataLen = text.empty() ? 0 : static_cast<TKUINT>(text.size() + 1);
    } else if (uiType == NUMBER_DATA_TYPE) {
      if (bNeg) {
        qv.eValType = INT64_VAL;
        qv.val.i64Val = static_cast<TKINT64>(static_cast<TKUINT64>(0) - ui64Mag);
      } else {
        qv.eValType = UINT64_VAL;
        qv.val.ui64Val = ui64Mag;
      }
    } else {
      qv.eValType = BINARY_VAL;
      qv.val.pucBuf = bin.empty() ? nullptr : bin.data();
      qv.uiDataLen = static_cast<TKUINT>(bin.size());
    }
    return qv;
  }
};

class Generator {
public:
  explicit Generator(unsigned uiSeed) : m_rng(uiSeed) {}
  unsigned pick(unsigned n) { return static_cast<unsigned>(m_rng() % n); }
  bool coin() { return pick(2) != 0; }

  std::string text(unsigned uiMaxLen) {
    static const char kChars[] = "aabbcAB -_";
    std::string s;
    const unsigned uiLen = pick(uiMaxLen + 1);
    for (unsigned i = 0; i < uiLen; i++) {
      s.push_back(kChars[pick(sizeof(kChars) - 1)]);
    }
    return s;
  }
  Bytes bin() {
    static const TKBYTE kBytes[] = {0x00, 0x01, 0x02, 0x7F, 0xFF};
    Bytes b(pick(6));
    for (TKBYTE &uc : b) {
      uc = kBytes[pick(sizeof(kBytes))];
    }
    return b;
  }
  // A number as magnitude and sign, near the interesting places.
  void number(TKUINT64 *pui64Mag, bool *pbNeg) {
    static const TKUINT64 kMags[] = {0,
                                     1,
                                     2,
                                     5,
                                     9,
                                     300,
                                     (static_cast<TKUINT64>(1) << 63) - 1,
                                     static_cast<TKUINT64>(1) << 63,
                                     ~static_cast<TKUINT64>(0),
                                     ~static_cast<TKUINT64>(0) - 1};
    *pui64Mag = kMags[pick(sizeof(kMags) / sizeof(kMags[0]))];
    *pbNeg = *pui64Mag && *pui64Mag <= (static_cast<TKUINT64>(1) << 63) && pick(3) == 0;
  }
  // A number bound of any of the four kinds that can hold it, else
  // UINT64/INT64.
  Value numberValue() {
    TKUINT64 ui64Mag = 0;
    bool bNeg = false;
    number(&ui64Mag, &bNeg);
    if (bNeg) {
      const TKINT64 i64 = static_cast<TKINT64>(static_cast<TKUINT64>(0) - ui64Mag);
      return coin() ? Value::i64(i64) : Value::i(static_cast<TKINT>(i64));
    }
    switch (pick(3)) {
    case 0:
      return Value::u(static_cast<TKUINT>(ui64Mag));
    case 1:
      if (ui64Mag <= (~static_cast<TKUINT64>(0) >> 1)) {
        return Value::i64(static_cast<TKINT64>(ui64Mag));
      }
      return Value::u64(ui64Mag);
    default:
      return Value::u64(ui64Mag);
    }
  }

private:
  std::mt19937_64 m_rng;
};

class SearchKeyModel : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp()); }
  F_Db *db() { return m_db.db(); }

  Shape makeShape(Generator &g, unsigned uiShape) {
    Shape s;
    static const TKUINT kTypes[] = {TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE};
    s.uiType = kTypes[uiShape % 3];
    s.bDescending = g.coin();
    s.bSecond = g.pick(3) == 0;
    s.uiAttr = 100 + uiShape;
    if (s.uiType == TEXT_DATA_TYPE) {
      static const TKUINT kRules[] = {0,
                                      COMPARE_CASE_INSENSITIVE,
                                      COMPARE_COMPRESS_WHITESPACE,
                                      COMPARE_CASE_INSENSITIVE | COMPARE_NO_DASHES,
                                      COMPARE_NO_WHITESPACE | COMPARE_NO_UNDERSCORES,
                                      COMPARE_IGNORE_LEADING_SPACE | COMPARE_IGNORE_TRAILING_SPACE};
      static const TKUINT kLanguages[] = {0, 5, 34};
      s.uiRules = kRules[g.pick(sizeof(kRules) / sizeof(kRules[0]))];
      s.uiLanguage = kLanguages[g.pick(3)];
      s.uiLimit = g.coin() ? 3 + g.pick(3) : 0;
    } else if (s.uiType == BINARY_DATA_TYPE) {
      s.uiLimit = g.coin() ? 2 + g.pick(2) : 0;
    }
    std::vector<CompDef> defs = {
        {-1, kRoot, TEXT_DATA_TYPE, 0, 0},
        {0, s.uiAttr,
         s.uiType | ICD_ON_VALUE | ICD_ATTRIBUTE | (s.bDescending ? ICD_SORT_DESCENDING : 0), 1, 0,
         s.uiRules, s.uiLimit}};
    if (s.bSecond) {
      defs.push_back({0, kSecondAttr, NUMBER_DATA_TYPE | ICD_ON_VALUE | ICD_ATTRIBUTE, 2, 0});
    }
    EXPECT_EQ(TK_OK, m_db.addIndex(uiShape + 1, s.uiLanguage, defs, &s.pIxd));
    return s;
  }

  // Documents with one value of the shape's attribute each (and the
  // second attribute), keys written by key generation.
  void fill(Generator &g, const Shape &s, std::vector<Entry> *pEntries) {
    for (unsigned i = 0; i < kDocsPerShape; i++) {
      Entry e;
      e.uiType = s.uiType;
      IF_DOMNode *pRoot = nullptr;
      ASSERT_EQ(TK_OK, db()->createRootElement(kColl, kRoot, &pRoot, &e.ui64DocId));
      RCODE rc;
      if (s.uiType == TEXT_DATA_TYPE) {
        // Reuse values so that equal texts and cut-short twins occur.
        e.text = !pEntries->empty() && g.pick(3) == 0
                     ? (*pEntries)[g.pick(static_cast<unsigned>(pEntries->size()))].text
                     : g.text(7);
        rc = pRoot->setAttributeValueUTF8(db(), s.uiAttr, ixkey_test::utf8(e.text.c_str()),
                                          static_cast<TKUINT>(e.text.size()), 0);
      } else if (s.uiType == NUMBER_DATA_TYPE) {
        g.number(&e.ui64Mag, &e.bNeg);
        rc = e.bNeg ? pRoot->setAttributeValueINT64(
                          db(), s.uiAttr,
                          static_cast<TKINT64>(static_cast<TKUINT64>(0) - e.ui64Mag), 0)
                    : pRoot->setAttributeValueUINT64(db(), s.uiAttr, e.ui64Mag, 0);
      } else {
        e.bin = g.bin();
        rc = pRoot->setAttributeValueBinary(db(), s.uiAttr, e.bin.data(),
                                            static_cast<TKUINT>(e.bin.size()), 0);
      }
      ASSERT_EQ(TK_OK, rc);
      if (s.bSecond) {
        ASSERT_EQ(TK_OK, pRoot->setAttributeValueUINT64(db(), kSecondAttr, g.pick(3), 0));
      }
      pRoot->Release();
      pEntries->push_back(e);
    }
    ASSERT_EQ(TK_OK, db()->keysCommit(false, true));
  }

  // A predicate for the shape. *pbRange: a range (or text equality), whose
  // keys all satisfy it when the keys can be compared.
  void makePred(Generator &g, const Shape &s, std::vector<Entry> &entries,
                std::unique_ptr<Pred> *ppPred, bool *pbRange) {
    *pbRange = true;
    if (s.uiType == TEXT_DATA_TYPE) {
      TKUINT uiRules = s.uiRules;
      if (!(uiRules & COMPARE_CASE_INSENSITIVE) && g.coin()) {
        uiRules |= COMPARE_CASE_INSENSITIVE;
      }
      std::string t =
          g.coin() ? entries[g.pick(static_cast<unsigned>(entries.size()))].text : g.text(5);
      if (t.empty()) {
        t = "a";
      }
      if (g.coin()) {
        *ppPred = std::make_unique<Pred>(AMBX_RANGE_OP, uiRules);
        (*ppPred)->equals(Value::text(t));
        return;
      }
      *pbRange = false;
      // A pattern: a wildcard at the end, the start, or inside.
      const size_t uiAt = g.pick(static_cast<unsigned>(t.size() + 1));
      t.insert(uiAt, "*");
      *ppPred = std::make_unique<Pred>(AMBX_MATCH_OP, uiRules);
      (*ppPred)->from(Value::text(t));
      return;
    }
    *ppPred = std::make_unique<Pred>(AMBX_RANGE_OP, 0);
    for (int iSide = 0; iSide < 2; iSide++) {
      Value v = Value::none();
      if (g.pick(4)) {
        v = s.uiType == NUMBER_DATA_TYPE ? g.numberValue() : Value::bin(g.bin());
      }
      if (iSide == 0) {
        (*ppPred)->from(v, g.coin());
      } else {
        (*ppPred)->until(v, g.coin());
      }
    }
  }

  // Whether the entry's value satisfies the predicate.
  static bool satisfies(const Shape &s, PathPred *pPred, Entry &e) {
    QueryValue val = e.value();
    AmbxBoolType eResult = FALSE_BOOL;
    if (pPred->eOperator == AMBX_MATCH_OP) {
      EXPECT_EQ(TK_OK, fqCompareOperands(s.uiLanguage, &val, pPred->pFromValue, AMBX_EQ_OP,
                                         pPred->uiCompareRules, nullptr, false, &eResult));
      return eResult == TRUE_BOOL;
    }
    if (pPred->pFromValue) {
      EXPECT_EQ(TK_OK, fqCompareOperands(s.uiLanguage, &val, pPred->pFromValue,
                                         pPred->bInclFrom ? AMBX_GE_OP : AMBX_GT_OP,
                                         pPred->uiCompareRules, nullptr, false, &eResult));
      if (eResult != TRUE_BOOL) {
        return false;
      }
    }
    if (pPred->pUntilValue) {
      EXPECT_EQ(TK_OK, fqCompareOperands(s.uiLanguage, &val, pPred->pUntilValue,
                                         pPred->bInclUntil ? AMBX_LE_OP : AMBX_LT_OP,
                                         pPred->uiCompareRules, nullptr, false, &eResult));
      if (eResult != TRUE_BOOL) {
        return false;
      }
    }
    return true;
  }

  IndexDb m_db;
};

TEST_F(SearchKeyModel, WalksVisitEveryMatchingValue) {
  const std::string seedText = flagText("searchkey-seed");
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()   ? 20261215u
                                               : static_cast<unsigned>(std::stoul(seedText));
  const std::string casesText = flagText("searchkey-cases");
  const unsigned uiCases = casesText.empty() ? 2400 : static_cast<unsigned>(std::stoul(casesText));
  printf("[ SearchKeyModel ] seed %u, %u cases (--searchkey-seed=S|random, --searchkey-cases=N)\n",
         uiSeed, uiCases);
  Generator g(uiSeed);
  unsigned uiFailures = 0;
  unsigned uiMatched = 0;     // predicates some value satisfies
  unsigned uiExactRanges = 0; // key-usable ranges held to "only matching keys"
  const unsigned uiShapes = (uiCases + kPredsPerShape - 1) / kPredsPerShape;
  for (unsigned uiShape = 0; uiShape < uiShapes && uiFailures < 5; uiShape++) {
    Shape s = makeShape(g, uiShape);
    ASSERT_NE(nullptr, s.pIxd);
    std::vector<Entry> entries;
    fill(g, s, &entries);
    for (unsigned uiPred = 0; uiPred < kPredsPerShape && uiFailures < 5; uiPred++) {
      std::unique_ptr<Pred> pred;
      bool bRange = false;
      makePred(g, s, entries, &pred, &bRange);
      const std::string where = "seed " + std::to_string(uiSeed) + ", shape " +
                                std::to_string(uiShape) + " (" + s.describe() + "), predicate " +
                                pred->describe();
      std::set<TKUINT64> expected;
      for (Entry &e : entries) {
        if (satisfies(s, pred->get(), e)) {
          expected.insert(e.ui64DocId);
        }
      }
      uiMatched += expected.empty() ? 0 : 1;
      FSIndexCursor c;
      bool bDoNodeMatch = false;
      bool bCanCompare = false;
      TKUINT uiKeys = 0;
      RCODE rc = c.setupKeys(db(), s.pIxd, pred->get(), &bDoNodeMatch, &bCanCompare, &uiKeys,
                             nullptr, nullptr);
      if (rc != TK_OK) {
        ADD_FAILURE() << "setupKeys " << std::hex << rc << ": " << where;
        uiFailures++;
        continue;
      }
      for (int iDir = 0; iDir < 2; iDir++) {
        const bool bForward = iDir == 0;
        std::multiset<TKUINT64> seen;
        F_DataVector v;
        rc = bForward ? c.firstKey(db(), &v) : c.lastKey(db(), &v);
        while (rc == TK_OK) {
          seen.insert(v.getDocumentID());
          rc = bForward ? c.nextKey(db(), &v, false) : c.prevKey(db(), &v, false);
        }
        std::string problem;
        if (rc != (bForward ? TK_ERR_EOF : TK_ERR_BOF)) {
          problem = "walk ended with " + std::to_string(rc);
        }
        for (TKUINT64 id : expected) {
          if (!seen.count(id)) {
            problem += " missed document " + std::to_string(id);
          }
        }
        // In the Asian languages a range holds every case of its text
        // whatever the predicate's case rule: the keys' own bytes still
        // decide, but not every key satisfies the predicate.
        const bool bAllCases = kyIsAsianLang(s.uiLanguage) &&
                               !(pred->get()->uiCompareRules & COMPARE_CASE_INSENSITIVE);
        if (bCanCompare && bRange && !bAllCases) {
          uiExactRanges += bForward ? 1 : 0;
          for (TKUINT64 id : seen) {
            if (!expected.count(id)) {
              problem += " visited non-matching document " + std::to_string(id);
            }
          }
        }
        if (c.dupCheckOn()) {
          for (TKUINT64 id : seen) {
            if (seen.count(id) > 1) {
              problem += " document twice " + std::to_string(id);
              break;
            }
          }
        }
        if (!problem.empty()) {
          ADD_FAILURE() << (bForward ? "forward" : "backward") << ":" << problem << "; " << where;
          uiFailures++;
        }
      }
    }
  }
  printf("[ SearchKeyModel ] %u predicates matched some value, %u key-usable ranges\n", uiMatched,
         uiExactRanges);
}

} // namespace searchkey_model_tests
