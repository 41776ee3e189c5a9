// What storage's create, open and close of a database need from the layers
// above it: the dictionary a create makes, the work a first open starts, what
// a handle's close and a database's destruction give back, and the walk the
// maintenance thread runs. The open, create and close paths themselves stay
// in storage (dbopen.cpp, dbcreate.cpp, dbclose.cpp, maint.cpp); these
// callbacks are all they call above.
//
// Registration: the engine registers its implementations once, before any
// database opens, from the place that registers the log replay's appliers
// (F_UpperLayers' constructor, ambrox/upper_impl.h); a test may put
// stand-ins in their place between cases. With nothing registered storage
// works alone: a create makes no dictionary, an open starts nothing, a close
// and a destruction drop their dictionary pointers, and the maintenance
// thread finds nothing to do.
//
// Ownership: a registered object is owned by whoever registered it and must
// outlive every database that may call it.
//
// Threading: registration is for start-up (and for tests between cases);
// the pointers are read with atomic loads. Each call names the mutexes its
// caller holds.
#ifndef AMBROX_STORAGE_DBLAYERS_H
#define AMBROX_STORAGE_DBLAYERS_H

#include "ambrox/ambrox.h"

class F_Database;
class F_StorageDb;

class IF_DatabaseLayers {
public:
  virtual ~IF_DatabaseLayers() {}

  // On the new database's handle, inside the create's update transaction
  // (logging off): the reserved logical files and an empty dictionary, then
  // the optional definitions (a file's path or a text). A failure aborts
  // the transaction and fails the create.
  virtual RCODE createDictionary(F_StorageDb *pDb, const char *pszDictPath,
                                 const char *pszDictBuf) = 0;

  // After a first open has recovered the database and started its
  // checkpoint thread (not with AMBX_DONT_RECOVER or AMBX_ONLY_CP_THREAD),
  // before the maintenance thread starts: the background work of the layers
  // above (index builds). A failure fails the open.
  virtual RCODE startDatabaseWork(F_StorageDb *pDb) = 0;

  // A handle's close, after its transaction has ended and before it leaves
  // the database, the database's mutex held: gives back the handle's
  // dictionary version if it has one (m_pDict, cleared), which leaves the
  // database when nobody uses it and it is not the current one.
  virtual void closeHandle(F_StorageDb *pDb) = 0;

  // The database object's set-up for an open or a create, before any file
  // of it is touched: the layers' own per-database state (the documents
  // layer's list of documents the running update changes,
  // m_pChangedDocList). TK_ERR_MEM fails the open or create; whatever was
  // made is released with the database.
  virtual RCODE setupDatabase(F_Database *pDatabase) = 0;

  // The database object's destruction, after its threads have stopped and
  // its log file is closed; no mutex held. Unlinks every dictionary version
  // (m_pDictList empty on return), forgets the database in every query when
  // bFromTable (it was freed from the table of open databases, not built by
  // hand), frees every cached node version of the database, and releases
  // what setupDatabase made.
  virtual void releaseDatabase(F_Database *pDatabase, bool bFromTable) = 0;
};

class IF_MaintenanceWalk {
public:
  virtual ~IF_MaintenanceWalk() {}

  // One walk over the maintenance documents of collection 0xFFFD on the
  // maintenance thread's handle (pThread), which has no transaction when
  // called and none when the call returns: the walk runs its own background
  // transactions, and ends when no document is left ahead of it or the
  // thread is told to stop. *pbWorked tells whether a document was worked
  // on (the thread then walks again at once; else it sleeps until woken).
  // A failure (returned) makes the thread start over with a new handle.
  virtual RCODE walk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) = 0;
};

// Registers the database layers (null: storage alone); returns the ones
// registered before (null when none).
IF_DatabaseLayers *ambSetDatabaseLayers(IF_DatabaseLayers *pLayers);
// The registered database layers, or storage's own when none: never null.
IF_DatabaseLayers *ambDatabaseLayers();

// Registers the maintenance thread's walk (null: none); returns the one
// registered before.
IF_MaintenanceWalk *ambSetMaintenanceWalk(IF_MaintenanceWalk *pWalk);
// The registered walk, or null.
IF_MaintenanceWalk *ambMaintenanceWalk();

#endif // AMBROX_STORAGE_DBLAYERS_H
