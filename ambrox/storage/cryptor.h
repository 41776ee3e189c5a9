// The database key object. This system has no cipher: every key and cipher
// operation fails with DB_ERR_ENCRYPTION_UNAVAILABLE (0xD18F) and changes
// nothing, so every database is created and opened in limited mode. A build
// that supplies a cipher must keep the stored forms (wrapped key at header
// offset 256, its length at 184).
#ifndef AMBROX_STORAGE_CRYPTOR_H
#define AMBROX_STORAGE_CRYPTOR_H

#include "ambrox/ambrox.h"

class IF_Cryptor : public F_Object {
public:
  virtual RCODE generateEncryptionKey(TKUINT uiEncKeySize) = 0;
  virtual RCODE generateWrappingKey(TKUINT uiEncKeySize) = 0;
  virtual RCODE encryptToStore(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                               TKBYTE *pucIV) = 0;
  virtual RCODE decryptFromStore(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                                 TKBYTE *pucIV) = 0;
};

// Algorithms of init.
inline constexpr TKUINT AMBX_ENC_AES = 0;
inline constexpr TKUINT AMBX_ENC_DES3 = 1;

// One key's state; no operation of this system fills it. Any thread, one
// at a time.
class F_Cryptor : public IF_Cryptor {
public:
  F_Cryptor();
  ~F_Cryptor() override {}

  RCODE generateEncryptionKey(TKUINT uiEncKeySize) override;
  RCODE generateWrappingKey(TKUINT uiEncKeySize) override;
  RCODE encryptToStore(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                       TKBYTE *pucIV) override;
  RCODE decryptFromStore(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                         TKBYTE *pucIV) override;

  RCODE init(bool bWrappingKey, TKUINT uiAlgType);
  RCODE generateEncryptionKeyAES(TKUINT uiEncKeySize);
  RCODE generateEncryptionKeyDES3(TKUINT uiEncKeySize);
  RCODE generateWrappingKeyAES(TKUINT uiEncKeySize);
  RCODE generateWrappingKeyDES3(TKUINT uiEncKeySize);
  RCODE encryptToStoreAES(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                          TKBYTE *pucIV);
  RCODE decryptFromStoreAES(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                            TKBYTE *pucIV);
  RCODE encryptToStoreDES3(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                           TKBYTE *pucIV);
  RCODE decryptFromStoreDES3(TKBYTE *pucIn, TKUINT uiInLen, TKBYTE *pucOut, TKUINT *puiOutLen,
                             TKBYTE *pucIV);
  RCODE wrapKey(TKBYTE **ppucWrappedKey, TKUINT32 *pui32Length, F_Cryptor *pWrappingKey);
  RCODE unwrapKey(TKBYTE *pucWrappedKey, TKUINT32 ui32Length, F_Cryptor *pWrappingKey);
  RCODE getWrappingKey(void **ppWrappingKey);
  RCODE getKeyToStore(TKBYTE **ppucKeyInfo, TKUINT32 *pui32BufLen, const char *pszEncKeyPasswd,
                      F_Cryptor *pWrappingKey);
  RCODE setKeyFromStore(TKBYTE *pucKeyInfo, const char *pszEncKeyPasswd, F_Cryptor *pWrappingKey);
  RCODE extractKey(TKBYTE **ppucShroudedKey, TKUINT32 *pui32Length, TKUINT *puiKeySize);
  RCODE injectKey(TKBYTE *pucBuffer, TKUINT32 ui32Length, TKUINT uiKeySize);
  RCODE generateIV(TKUINT uiIVLen, TKBYTE *pucIV);
  // 0: there is no cipher, hence no initialisation vector.
  TKUINT getIVLen() { return 0; }

protected:
  // The key's state as a cipher would keep it; nothing reads it while there
  // is no cipher.
  TKUINT64 m_ui64KeyHdl;
  TKUINT m_uiAlgType;
  TKUINT m_uiEncKeySize;
  TKBYTE m_ucIV[16];
  TKUINT m_uiIVFactor;
  TKUINT m_uiIVLen;
  bool m_bWrappingKey;
};

// Encrypt or decrypt a buffer in place: DB_ERR_ENCRYPTION_UNAVAILABLE.
RCODE ambEncryptBuffer(TKBYTE *pucBuffer, TKUINT *puiLength);
RCODE ambDecryptBuffer(TKBYTE *pucBuffer, TKUINT *puiLength);

#endif // AMBROX_STORAGE_CRYPTOR_H
