// A stand-in for the service-cost manager's bad-address cache, served to
// the plug-ins from an in-process factory registered with liborvik.
//
// Register() puts the factory in place for CLSID_SvcCostMgr in the calling
// process (call it in the fresh child, before the plug-in's first use). The
// factory answers IID_BadAddrCache with the one cache object (an 11-slot
// IBadAddrCache); only IsGoodAddress and AddBadAddress do anything: the
// cache is a set of (service class, family, IPv4 address, port), and an
// address in the set is not good. Every slot counts its calls.
//
// Threading: every call may come from any thread.
#pragma once

#include "ks_component.h"
#include "ks_outside.h"

#include <cstdint>
#include <vector>

namespace svccost {

// One filed address: the class, the socket type triple, the IPv4 address
// and port as the caller passed them (network byte order).
struct Filed {
  GUID serviceClass;
  PLSktType sock;
  uint8_t address[4];
  uint16_t port; // network byte order
};

// Slots of IBadAddrCache, for CallCount.
enum Slot { kAddBadAddress, kRemoveBadAddress, kRemoveAllAddresses, kIsGoodAddress, kSlotCount };

// Registers the factory for CLSID_SvcCostMgr (and clears the controls).
void Register();
// Every creation fails with code 5 of facility 2033 while set.
void SetRefuseCreation(bool refuse);
// CreateInstance calls of the factory, refused ones included.
uint32_t CreateInstanceCount();
uint32_t CallCount(Slot slot);
// Copies of the filed addresses, oldest first.
std::vector<Filed> FiledAddresses();
// Empties the set and zeroes the counts.
void Clear();

} // namespace svccost
