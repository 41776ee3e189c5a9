// The cipher-less database key object.
#include "ambrox/storage/cryptor.h"

#include <cstring>

namespace {
// Answers every key, wrapping, store and buffer operation with one shared status, without reading
// an argument or touching the object. Only the constructor writes the key's fields. Since init and
// the generate calls fail too, no order of calls leads to a usable key, and callers must check the
// RCODE before using any output argument.
constexpr RCODE kNoCipher = DB_ERR_ENCRYPTION_UNAVAILABLE;
}

F_Cryptor::F_Cryptor()
    : m_ui64KeyHdl(0), m_uiAlgType(0), m_uiEncKeySize(0), m_uiIVFactor(0), m_uiIVLen(0),
      m_bWrappingKey(false) {
  memset(m_ucIV, 0, sizeof(m_ucIV));
}

RCODE F_Cryptor::generateEncryptionKey(TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateWrappingKey(TKUINT) {
  return kNoCipher;
}
// Does not forward to the AES or DES3 variants: each returns the status itself, so a cipher added
// to a variant is not reached from here.
RCODE F_Cryptor::encryptToStore(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
RCODE F_Cryptor::decryptFromStore(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
RCODE F_Cryptor::init(bool, TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateEncryptionKeyAES(TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateEncryptionKeyDES3(TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateWrappingKeyAES(TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateWrappingKeyDES3(TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::encryptToStoreAES(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
RCODE F_Cryptor::decryptFromStoreAES(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
RCODE F_Cryptor::encryptToStoreDES3(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
RCODE F_Cryptor::decryptFromStoreDES3(TKBYTE *, TKUINT, TKBYTE *, TKUINT *, TKBYTE *) {
  return kNoCipher;
}
// The caller's pointer and length stay as they were, so a failure leaves no buffer to free.
RCODE F_Cryptor::wrapKey(TKBYTE **, TKUINT32 *, F_Cryptor *) {
  return kNoCipher;
}
RCODE F_Cryptor::unwrapKey(TKBYTE *, TKUINT32, F_Cryptor *) {
  return kNoCipher;
}
RCODE F_Cryptor::getWrappingKey(void **) {
  return kNoCipher;
}
RCODE F_Cryptor::getKeyToStore(TKBYTE **, TKUINT32 *, const char *, F_Cryptor *) {
  return kNoCipher;
}
RCODE F_Cryptor::setKeyFromStore(TKBYTE *, const char *, F_Cryptor *) {
  return kNoCipher;
}
RCODE F_Cryptor::extractKey(TKBYTE **, TKUINT32 *, TKUINT *) {
  return kNoCipher;
}
RCODE F_Cryptor::injectKey(TKBYTE *, TKUINT32, TKUINT) {
  return kNoCipher;
}
RCODE F_Cryptor::generateIV(TKUINT, TKBYTE *) {
  return kNoCipher;
}

// The buffer and *puiLength keep their contents; after this status the bytes are still
// untransformed.
RCODE ambEncryptBuffer(TKBYTE *, TKUINT *) {
  return kNoCipher;
}
RCODE ambDecryptBuffer(TKBYTE *, TKUINT *) {
  return kNoCipher;
}
