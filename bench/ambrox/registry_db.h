// A database of 10,000 registry-shaped documents (a key element with a
// name attribute, two value elements with a name, a type and a text), with
// an index on the key names, made in a fresh temporary folder and removed
// with it: the input of the check's and the rebuild's benchmarks.
#ifndef BENCH_AMBROX_REGISTRY_DB_H
#define BENCH_AMBROX_REGISTRY_DB_H

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ambrox/storage/database.h"

// Builds the input of the benchmarks in the constructor: it makes a folder, creates the database
// from this dictionary text, has fill() write the documents, then releases the handle and waits
// for the file to close. A failure at any of the steps up to the last commit leaves ok() false, so
// callers check it before they use sys() or path(). The destructor undoes the work in reverse
// order, also after a creation or fill that failed.
inline const char kRegistryDictText[] =
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"key\" d:type=\"nodata\"/>\n"
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"value\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"name\" d:type=\"string\"/>\n"
    "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"type\" d:type=\"integer\"/>\n"
    "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"keyNames\">"
    "<d:ElementComponent d:name=\"key\">"
    "<d:AttributeComponent d:name=\"name\" d:KeyComponent=\"1\" d:IndexOn=\"value\"/>"
    "</d:ElementComponent></d:Index>\n";

inline constexpr int kRegistryDocuments = 10000;

class RegistryShapedDb {
public:
  // pszName names the temporary folder and the database file.
  explicit RegistryShapedDb(const char *pszName) {
    std::string dirTemplate = std::string("/tmp/ambrox-") + pszName + "-bench-XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer with
    // its own terminating null.
    std::vector<char> szDir(dirTemplate.begin(), dirTemplate.end());
    szDir.push_back(0);
    if (!mkdtemp(szDir.data()) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir.data();
    // Set before dbCreate, so that the destructor also removes what a failed creation left. The
    // name "rebuild" gives a path such as /tmp/ambrox-rebuild-bench-Ab12Cd/rebuild.db.
    m_path = m_dir + "/" + pszName + ".db";
    IF_Db *pDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, kRegistryDictText, nullptr,
                         &pDb) != TK_OK) {
      return;
    }
    m_bOk = fill(pDb) == TK_OK;
    // When fill() fails inside a batch it returns with the update transaction still open; it has
    // to end before the handle is released.
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      pDb->transAbort();
    }
    pDb->Release();
    (void)m_pSys->waitToClose(m_path.c_str());
  }
  // The database is removed through m_pSys, so that comes before its release; rmdir comes last
  // because it only removes an empty folder.
  ~RegistryShapedDb() {
    if (m_pSys) {
      if (!m_path.empty()) {
        m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
      }
      m_pSys->Release();
    }
    if (!m_dir.empty()) {
      rmdir(m_dir.c_str());
    }
  }
  // A copy would release m_pSys and remove the folder a second time.
  RegistryShapedDb(const RegistryShapedDb &) = delete;
  RegistryShapedDb &operator=(const RegistryShapedDb &) = delete;

  bool ok() const { return m_bOk; }
  IF_DbSystem *sys() { return m_pSys; }
  const std::string &path() const { return m_path; }

private:
  static RCODE text(IF_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
    return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.data()),
                          static_cast<TKUINT>(s.size()), true, 0);
  }
  static RCODE fill(IF_Db *pDb) {
    TKUINT uiKey = 0, uiValue = 0, uiName = 0, uiType = 0;
    RCODE rc;
    if ((rc = pDb->getElementNameId(nullptr, "key", &uiKey)) != TK_OK ||
        (rc = pDb->getElementNameId(nullptr, "value", &uiValue)) != TK_OK ||
        (rc = pDb->getAttributeNameId(nullptr, "name", &uiName)) != TK_OK ||
        (rc = pDb->getAttributeNameId(nullptr, "type", &uiType)) != TK_OK) {
      return rc;
    }
    for (int i = 0; i < kRegistryDocuments; i++) {
      // Commits every 500 documents: i = 0 only begins a transaction, i = 500 commits documents 0
      // to 499 and begins the next.
      if (i % 500 == 0) {
        if (i && (rc = pDb->transCommit(nullptr)) != TK_OK) {
          return rc;
        }
        if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
          return rc;
        }
      }
      IF_DOMNode *pRoot = nullptr;
      TKUINT64 ui64Doc = 0;
      if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, uiKey, &pRoot, &ui64Doc)) != TK_OK) {
        return rc;
      }
      // The number makes every key name different, so the index gets 10,000 distinct keys.
      const std::string keyName = "Software\\Tolvar\\Key" + std::to_string(i);
      rc = pRoot->setAttributeValueUTF8(pDb, uiName,
                                        reinterpret_cast<const TKBYTE *>(keyName.data()),
                                        static_cast<TKUINT>(keyName.size()), 0);
      // Document 7 gets "Enabled" with type 4 and text "1", then "Path" with type 1 and text
      // "/usr/lib/tolvar/module7". An error ends the loop through rc.
      for (int v = 0; v < 2 && rc == TK_OK; v++) {
        IF_DOMNode *pValue = nullptr;
        if ((rc = pRoot->createChildElement(pDb, uiValue, AMBX_LAST_CHILD, &pValue, nullptr)) !=
            TK_OK) {
          break;
        }
        const std::string valueName = v ? "Path" : "Enabled";
        rc = pValue->setAttributeValueUTF8(pDb, uiName,
                                           reinterpret_cast<const TKBYTE *>(valueName.data()),
                                           static_cast<TKUINT>(valueName.size()), 0);
        if (rc == TK_OK) {
          rc = pValue->setAttributeValueUINT64(pDb, uiType, v ? 1 : 4, 0);
        }
        if (rc == TK_OK) {
          rc = text(pDb, pValue, v ? "/usr/lib/tolvar/module" + std::to_string(i) : "1");
        }
        pValue->Release();
      }
      // Released before rc is tested, so that a failed document does not leak its root node.
      pRoot->Release();
      if (rc != TK_OK) {
        return rc;
      }
    }
    // Commits the last batch, documents 9500 to 9999, which no later round of the loop would
    // commit.
    return pDb->transCommit(nullptr);
  }

  IF_DbSystem *m_pSys = nullptr;
  std::string m_dir;
  std::string m_path;
  bool m_bOk = false;
};

#endif
