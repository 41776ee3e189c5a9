// The accessor through which storage finds two callback objects of the
// layers above it: the node cache as the cache budget's client
// (storage/cachemgr.h) and the directory of logical files over the
// dictionary versions (storage/lfiledir.h); and the reserved collection and
// index numbers that every dictionary knows. Storage's other ways up are
// registered with it (the replay appliers, storage/rflapplier.h; the
// database layers and the maintenance walk, storage/dblayers.h; the
// dictionary's part of the transaction steps, storage/transsteps.h) or are
// virtual functions of its classes that the top's classes override (the
// doors of F_StorageDb, storage/database.h; newHandle and freeSavedQueries
// of F_StorageSystem, storage/storagesystem.h). Storage includes no header of
// the layers above.
//
// Selection is made when the program is linked: the engine's top defines
// ambGetUpperLayers() (ambrox/db/upper_select.cpp); storage tests define
// their own (tests/ambrox/storage/support). There is no switch at run time.
//
// Threading: every call may come from any thread; the objects handed out
// keep no per-thread state.
#ifndef AMBROX_STORAGE_UPPERLAYERS_H
#define AMBROX_STORAGE_UPPERLAYERS_H

#include "ambrox/ambrox.h"

class IF_CacheBudgetClient;
class IF_LFileDirectory;

// Reserved collection and index numbers that every dictionary knows.
inline constexpr TKUINT AMBX_DICT_COLLECTION = 0xFFFF;
inline constexpr TKUINT AMBX_DATA_COLLECTION = 0xFFFE;
inline constexpr TKUINT AMBX_MAINT_COLLECTION = 0xFFFD;
inline constexpr TKUINT AMBX_DICT_NUMBER_INDEX = 0xFFFE;
inline constexpr TKUINT AMBX_DICT_NAME_INDEX = 0xFFFF;

class IF_UpperLayers {
public:
  virtual ~IF_UpperLayers() {}

  // ---- Node cache ----
  // The node cache as the cache budget's client (storage/cachemgr.h). The
  // same object for the life of the process; never null.
  virtual IF_CacheBudgetClient *cacheBudgetClient() = 0;

  // ---- Dictionary ----
  // The directory of logical files (storage/lfiledir.h): the same object
  // for the life of the process; never null. Storage finds, walks and
  // copies the dictionary's logical files through it alone.
  virtual IF_LFileDirectory *lfileDirectory() = 0;
};

// The implementation linked into this program. Defined by the engine's top
// (or by the storage tests' minimal implementation); never null.
IF_UpperLayers *ambGetUpperLayers();

#endif // AMBROX_STORAGE_UPPERLAYERS_H
