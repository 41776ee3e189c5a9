// Circular doubly linked lists on LIST_ENTRY, for kstl's own records and for
// the list slots of IKstl.
//
// A list is a head entry; an empty list's head points to itself both ways.
// Every entry that leaves a list gets the poison value 0xbaadf00d in both of
// its links, so a stale entry faults on its next use instead of corrupting
// a list quietly.
//
// Threading: nothing here locks. Callers protect a shared list themselves.
// No operation checks its arguments: a NULL or unlinked entry is the
// caller's fault, as with the slots built on these helpers.
#pragma once

#include "kstl_internal.h"

// The value written into both links of every unlinked entry.
inline PLIST_ENTRY const KSTL_LIST_POISON = reinterpret_cast<PLIST_ENTRY>(KSTL_UNLINKED);

inline void KstlListInit(PLIST_ENTRY head) {
  head->Flink = head;
  head->Blink = head;
}

inline bool KstlListIsEmpty(const LIST_ENTRY *head) {
  return head->Flink == head;
}

// Links `entry` directly after `after`.
inline void KstlListInsertAfter(PLIST_ENTRY entry, PLIST_ENTRY after) {
  PLIST_ENTRY next = after->Flink;
  entry->Flink = next;
  entry->Blink = after;
  next->Blink = entry;
  after->Flink = entry;
}

// Links `entry` directly before `before`.
inline void KstlListInsertBefore(PLIST_ENTRY entry, PLIST_ENTRY before) {
  KstlListInsertAfter(entry, before->Blink);
}

inline void KstlListInsertHead(PLIST_ENTRY head, PLIST_ENTRY entry) {
  KstlListInsertAfter(entry, head);
}

inline void KstlListInsertTail(PLIST_ENTRY head, PLIST_ENTRY entry) {
  KstlListInsertBefore(entry, head);
}

// Unlinks `entry` and poisons its links.
inline void KstlListRemove(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  entry->Flink = KSTL_LIST_POISON;
  entry->Blink = KSTL_LIST_POISON;
}

// Unlinks and returns the first entry, or NULL (head unchanged) when empty.
inline PLIST_ENTRY KstlListRemoveHead(PLIST_ENTRY head) {
  if (KstlListIsEmpty(head)) {
    return nullptr;
  }
  PLIST_ENTRY entry = head->Flink;
  KstlListRemove(entry);
  return entry;
}

// Unlinks and returns the last entry, or NULL (head unchanged) when empty.
inline PLIST_ENTRY KstlListRemoveTail(PLIST_ENTRY head) {
  if (KstlListIsEmpty(head)) {
    return nullptr;
  }
  PLIST_ENTRY entry = head->Blink;
  KstlListRemove(entry);
  return entry;
}

// The list slots of IKstl. `This` is ignored; see the helpers above.
void KsoInitializeListHead(IKstl *This, PLIST_ENTRY pListEntry);
void KsoInsertEntryAfter(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry,
                         PLIST_ENTRY pAfterEntry);
void KsoInsertEntryBefore(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry,
                          PLIST_ENTRY pBeforeEntry);
void KsoInsertHeadList(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry);
void KsoInsertTailList(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry);
BOOLEAN KsoIsListEmpty(IKstl *This, PLIST_ENTRY pListHead);
void KsoRemoveEntryList(IKstl *This, PLIST_ENTRY pListEntry);
PLIST_ENTRY KsoRemoveHeadList(IKstl *This, PLIST_ENTRY pListHead);
PLIST_ENTRY KsoRemoveTailList(IKstl *This, PLIST_ENTRY pListHead);
