// A security-attribute manager for the tests of kstl's secure object
// manager. The project ships none; this one is served in-process through
// liborvik's test hooks as CLSID_SecurityAttributeManager, under
// IID_IContextAttribute_1 and IID_IPassiveContextAttribute_1 (both the
// 13-slot ISA, with the same behaviour).
//
// Its model, shared by every instance of the process:
//   - a context is any SCHANDLE pair, compared as a pair; it has an attribute
//     per registration once SACreate made one;
//   - SACreate creates or opens a context's attribute atomically: the init
//     routine runs only for a new one, outside the stand-in's lock, while
//     other creators of the same attribute wait; a failing init leaves no
//     attribute and its status is returned. Mode 1 is new, 2 existing;
//   - SAReference fails with code 3 when the context has no attribute (or
//     its attribute is still being made);
//   - access 1 and 2 take an attribute's read-write lock exclusively or
//     shared, 0 takes nothing; SADereference releases what it names and
//     drops the reference;
//   - ending a context (EndContext) or deregistering an attribute ends the
//     attributes at once: no new reference succeeds, and a later SACreate in
//     the context makes a new attribute. The release routine, then the
//     context clean-up routine, run when the last reference is dropped, on
//     the thread that drops it, without the stand-in's lock;
//   - SAEnumerate visits the attributes of a registration in the order they
//     were made; the cursor's `hEnumSC.hId` holds the last one visited, and
//     the end is code 9;
//   - failures are severity 3 of facility 2009 (made without the status
//     builder): 3 no attribute, 4 bad argument, 9 end of the enumeration.
//
// Thread-safe. Every control may be called from any thread.
#pragma once

#include "ks_outside.h"

#include <vector>

namespace sastandin {

inline constexpr KSSTATUS kNoAttribute = KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 3);
inline constexpr KSSTATUS kBadArgument = KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 4);
inline constexpr KSSTATUS kNoMoreContexts = KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 9);

// The slots of ISA, in table order.
enum class Slot : int {
  QueryInterface,
  AddRef,
  Release,
  RegisterAttribute,
  DeregisterAttribute,
  Create,
  Delete,
  Reference,
  Dereference,
  GetSCHandle,
  Enumerate,
  Acquire,
  ReleaseAccess,
  Count,
};

// Serves the stand-in through liborvik (once per process; later calls do
// nothing).
void Install();

// Ends every attribute of the context.
void EndContext(SCHANDLE hSC);

// Calls of a slot since the last ResetCounts.
unsigned Calls(Slot slot);
// The next `count` calls of a slot that returns a status fail with `status`
// before doing anything.
void FailNext(Slot slot, KSSTATUS status, unsigned count = 1);
// The interface ids that creations asked for, oldest first.
std::vector<GUID> AskedInterfaces();
// Clears the call counts, the asked interface ids, the pending failures and
// the count of attributes made.
void ResetCounts();

// Attributes made since the last ResetCounts.
unsigned AttributesMade();
// Attributes not yet released, ended ones waiting for their last reference
// included.
unsigned LiveAttributes();
// Registrations not yet deregistered.
unsigned Registrations();
// ISA instances not yet released.
unsigned LiveInstances();

} // namespace sastandin
