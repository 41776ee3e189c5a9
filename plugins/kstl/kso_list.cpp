// List slots of IKstl: thin wrappers over kstl's own list helpers.
#include "kso_list.h"

// Entries still linked to a reused head are not touched and keep pointing at it.
void KsoInitializeListHead(IKstl *, PLIST_ENTRY pListEntry) {
  KstlListInit(pListEntry);
}

// The list head goes unused because the neighbours' links suffice; passing the head as pAfterEntry
// inserts at the front.
void KsoInsertEntryAfter(IKstl *, PLIST_ENTRY, PLIST_ENTRY pListEntry, PLIST_ENTRY pAfterEntry) {
  KstlListInsertAfter(pListEntry, pAfterEntry);
}

void KsoInsertEntryBefore(IKstl *, PLIST_ENTRY, PLIST_ENTRY pListEntry, PLIST_ENTRY pBeforeEntry) {
  KstlListInsertBefore(pListEntry, pBeforeEntry);
}

void KsoInsertHeadList(IKstl *, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry) {
  KstlListInsertHead(pListHead, pListEntry);
}

void KsoInsertTailList(IKstl *, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry) {
  KstlListInsertTail(pListHead, pListEntry);
}

BOOLEAN KsoIsListEmpty(IKstl *, PLIST_ENTRY pListHead) {
  return KstlListIsEmpty(pListHead) ? TRUE : FALSE;
}

// Never pass an empty head: its links would be poisoned and it would no longer test as empty.
void KsoRemoveEntryList(IKstl *, PLIST_ENTRY pListEntry) {
  KstlListRemove(pListEntry);
}

PLIST_ENTRY KsoRemoveHeadList(IKstl *, PLIST_ENTRY pListHead) {
  return KstlListRemoveHead(pListHead);
}

// Removing a sole entry leaves the head self-linked, so the next call returns NULL.
PLIST_ENTRY KsoRemoveTailList(IKstl *, PLIST_ENTRY pListHead) {
  return KstlListRemoveTail(pListHead);
}
