// The key/value stores compared by bench_peers: this engine's B-tree in a
// logical file, SQLite (a WITHOUT ROWID table with a BLOB primary key, WAL,
// synchronous=FULL) and LMDB (default, synchronous commits).
//
// Threading: a Store is set up and torn down by one thread; each thread that
// works on it takes its own Session. A Session holds at most one transaction
// at a time: a write transaction (begin, put..., commit) or a read
// transaction (beginRead, get or scan..., endRead).
//
// Every call returns false on failure and leaves the reason in error().
#ifndef BENCH_PEERS_STORES_H
#define BENCH_PEERS_STORES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace peers {

class Session {
public:
  virtual ~Session() = default;
  virtual bool begin() = 0;
  virtual bool put(const std::string &key, const std::string &value) = 0;
  // Durable when it returns: the peer's or the engine's log is flushed.
  virtual bool commit() = 0;

  virtual bool beginRead() = 0;
  // Copies the value of an existing key into buf (at most cap bytes);
  // *len gets its length. A missing key is a failure.
  virtual bool get(const std::string &key, char *buf, size_t cap, size_t *len) = 0;
  // An ordered walk over every key: scanFirst, then scanNext until it
  // reports the end. Each step copies the key and the value out.
  // Returns 1 for an entry, 0 at the end, -1 on failure.
  virtual int scanFirst() = 0;
  virtual int scanNext() = 0;
  virtual void endRead() = 0;

  const std::string &error() const { return m_error; }

protected:
  bool fail(const std::string &what) {
    m_error = what;
    return false;
  }
  std::string m_error;
};

class Store {
public:
  virtual ~Store() = default;
  virtual const char *name() const = 0;
  // Creates an empty store below dir (which exists and is empty).
  virtual bool create(const std::string &dir) = 0;
  // The memory the store may keep for cached data, for sessions taken from
  // now on (SQLite, this engine). LMDB has no cache of its own: it reads
  // through the system's page cache and ignores this.
  virtual bool setCacheBytes(uint64_t ui64Bytes) = 0;
  // Makes every committed change reach the data files, so that what
  // follows measures steady reads rather than write-back (the engine's
  // checkpoint, SQLite's WAL checkpoint). LMDB has nothing to do.
  virtual bool settle() = 0;
  virtual std::unique_ptr<Session> session() = 0;
  // Device waits so far: fdatasync and fsync calls (for this engine counted
  // through the toolkit's file-call table, together with its writes to
  // files opened with O_DSYNC; for the peers through the process-wide
  // counting definitions of those calls).
  virtual uint64_t syncCalls() const = 0;
  const std::string &error() const { return m_error; }

protected:
  bool fail(const std::string &what) {
    m_error = what;
    return false;
  }
  std::string m_error;
};

std::unique_ptr<Store> makeAmbroxStore();
std::unique_ptr<Store> makeSqliteStore();
std::unique_ptr<Store> makeLmdbStore();

// Process-wide counts of the flushing calls any code in this process made
// (see synccount.cpp).
uint64_t processSyncCalls();
// The same calls made through the toolkit's file-call table (this engine's
// files only), plus every write to a file it opened with O_DSYNC.
// Installed before the engine starts.
uint64_t engineSyncCalls();
void installEngineSyncCounter();

} // namespace peers

#endif // BENCH_PEERS_STORES_H
