// Class and interface identifiers shared by every deliverable.
//
// The values were chosen once and never change: plug-ins built at different
// times find each other by them. Compare identifiers with `KsIsEqualGuid`
// (all 16 bytes), never by address: every shared object holds its own copy.
// Only `IID_IUnknown` and `IID_IClassFactory` have values imposed from
// outside; the service-class identifiers that name-space providers recognise
// by rule (Data1 0x0009pppp, 0x000Apppp, 0x000Bssss with the tail
// 0, 0, C0 00 00 00 00 00 00 46) are built by `KsServiceClassId`.
#ifndef TOLVAR_INCLUDE_KS_GUIDS_H
#define TOLVAR_INCLUDE_KS_GUIDS_H

#include "ks_base.h"

#include <cstring>

// True when both identifiers hold the same 16 bytes. NULL equals nothing.
inline bool KsIsEqualGuid(const GUID *a, const GUID *b) {
  return a != nullptr && b != nullptr && std::memcmp(a, b, sizeof(GUID)) == 0;
}

// A service-class identifier of the name-space providers' rules.
constexpr GUID KsServiceClassId(UINT32 data1) {
  return GUID{data1, 0, 0, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

// ---- imposed values ---------------------------------------------------------

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- classes, interfaces and service classes of this system ------------------

// the platform layer, `kstl` {84EC1F30-36B5-4375-AB5B-9F11A7509CA0}
inline constexpr GUID CLSID_TolvarKstl = {
    0x84EC1F30, 0x36B5, 0x4375, {0xAB, 0x5B, 0x9F, 0x11, 0xA7, 0x50, 0x9C, 0xA0}};
// object managers of `kstl` {E383D49E-96CF-4498-A175-5B871EC638EC}
inline constexpr GUID CLSID_ObjectManagerDataStore = {
    0xE383D49E, 0x96CF, 0x4498, {0xA1, 0x75, 0x5B, 0x87, 0x1E, 0xC6, 0x38, 0xEC}};
// outside security attribute manager {BDAB5AB7-FF58-468D-9D6E-6423F28497F9}
inline constexpr GUID CLSID_SecurityAttributeManager = {
    0xBDAB5AB7, 0xFF58, 0x468D, {0x9D, 0x6E, 0x64, 0x23, 0xF2, 0x84, 0x97, 0xF9}};
// outside security context manager {10EA60F1-42FF-47BB-B8E6-9EF04365F582}
inline constexpr GUID CLSID_SecurityContextManager = {
    0x10EA60F1, 0x42FF, 0x47BB, {0xB8, 0xE6, 0x9E, 0xF0, 0x43, 0x65, 0xF5, 0x82}};
// transport broker of `portis` {569C4F90-7EB8-4EA1-97DE-B877AC01632D}
inline constexpr GUID CLSID_TransportBroker = {
    0x569C4F90, 0x7EB8, 0x4EA1, {0x97, 0xDE, 0xB8, 0x77, 0xAC, 0x01, 0x63, 0x2D}};
// TCP transport of `portis` {FA7640A9-D632-46A4-9735-8BD136E5BE6B}
inline constexpr GUID CLSID_TCPMapper = {
    0xFA7640A9, 0xD632, 0x46A4, {0x97, 0x35, 0x8B, 0xD1, 0x36, 0xE5, 0xBE, 0x6B}};
// UDP transport of `portis` {41AFC503-9BF0-41C0-AE9A-0274D27C54AF}
inline constexpr GUID CLSID_UDPMapper = {
    0x41AFC503, 0x9BF0, 0x41C0, {0xAE, 0x9A, 0x02, 0x74, 0xD2, 0x7C, 0x54, 0xAF}};
// outside TLS transport provider (named by the broker only) {67453741-989C-4DF2-A016-EB6FC7B527E9}
inline constexpr GUID CLSID_SslCtl = {
    0x67453741, 0x989C, 0x4DF2, {0xA0, 0x16, 0xEB, 0x6F, 0xC7, 0xB5, 0x27, 0xE9}};
// outside service-cost manager {9EB6BA5B-9A75-4836-9670-D2C431E94614}
inline constexpr GUID CLSID_SvcCostMgr = {
    0x9EB6BA5B, 0x9A75, 0x4836, {0x96, 0x70, 0xD2, 0xC4, 0x31, 0xE9, 0x46, 0x14}};
// SLP provider, directory name space 9 {AEDF7F5A-39A9-472B-BD18-8759401186DF}
inline constexpr GUID CLSID_PellorLODESTAR = {
    0xAEDF7F5A, 0x39A9, 0x472B, {0xBD, 0x18, 0x87, 0x59, 0x40, 0x11, 0x86, 0xDF}};
// SLP provider, generic name space 5 {21DE9720-3B30-4F1B-9A86-75813985A193}
inline constexpr GUID CLSID_OpenLODESTAR = {
    0x21DE9720, 0x3B30, 0x4F1B, {0x9A, 0x86, 0x75, 0x81, 0x39, 0x85, 0xA1, 0x93}};
// DHCP-learned server provider {80F01976-9F35-4135-9C84-9968B6C81D44}
inline constexpr GUID CLSID_PellorDHCPNSP = {
    0x80F01976, 0x9F35, 0x4135, {0x9C, 0x84, 0x99, 0x68, 0xB6, 0xC8, 0x1D, 0x44}};
// DHCP INFORM client {2F2645ED-A637-4E6B-BDAC-60383F242501}
inline constexpr GUID CLSID_DhcpDriver = {
    0x2F2645ED, 0xA637, 0x4E6B, {0xBD, 0xAC, 0x60, 0x38, 0x3F, 0x24, 0x25, 0x01}};
// host-by-name provider {B7777448-2126-4E7B-AD11-86A724432FF7}
inline constexpr GUID CLSID_GetHostByNameNsp = {
    0xB7777448, 0x2126, 0x4E7B, {0xAD, 0x11, 0x86, 0xA7, 0x24, 0x43, 0x2F, 0xF7}};
// simple name service of `tallis` {546EE7A3-E267-4326-9721-F957E2F14A75}
inline constexpr GUID CLSID_PellorSimpleNameService = {
    0x546EE7A3, 0xE267, 0x4326, {0x97, 0x21, 0xF9, 0x57, 0xE2, 0xF1, 0x4A, 0x75}};
// host-to-address resolution of `tallis` {3040F61B-B818-4EFF-ACD0-625DB5768A81}
inline constexpr GUID CLSID_HostToAddressService = {
    0x3040F61B, 0xB818, 0x4EFF, {0xAC, 0xD0, 0x62, 0x5D, 0xB5, 0x76, 0x8A, 0x81}};
// `IKstl` {CF77FC66-50E0-4911-8830-C54B755ECA7B}
inline constexpr GUID IID_ITolvarKstl_1 = {
    0xCF77FC66, 0x50E0, 0x4911, {0x88, 0x30, 0xC5, 0x4B, 0x75, 0x5E, 0xCA, 0x7B}};
// `IOM` {8781864E-613C-484B-90EC-E827E821CE85}
inline constexpr GUID IID_IObjectManager_1 = {
    0x8781864E, 0x613C, 0x484B, {0x90, 0xEC, 0xE8, 0x27, 0xE8, 0x21, 0xCE, 0x85}};
// `IOM_2` {0C1FB5D3-0705-442B-B521-69CA53200967}
inline constexpr GUID IID_IObjectManager_2 = {
    0x0C1FB5D3, 0x0705, 0x442B, {0xB5, 0x21, 0x69, 0xCA, 0x53, 0x20, 0x09, 0x67}};
// `ISCOM` {94B76A3D-B957-405B-BF62-BCF1C17B2A38}
inline constexpr GUID IID_ISCObjectManager_1 = {
    0x94B76A3D, 0xB957, 0x405B, {0xBF, 0x62, 0xBC, 0xF1, 0xC1, 0x7B, 0x2A, 0x38}};
// `ISCOM_2` {8D516DD5-DA67-4A83-88BF-357E641E2AD3}
inline constexpr GUID IID_ISCObjectManager_2 = {
    0x8D516DD5, 0xDA67, 0x4A83, {0x88, 0xBF, 0x35, 0x7E, 0x64, 0x1E, 0x2A, 0xD3}};
// `ISA`, lock-protected contexts {F380260A-3B85-4FF9-822A-0A1231643199}
inline constexpr GUID IID_IContextAttribute_1 = {
    0xF380260A, 0x3B85, 0x4FF9, {0x82, 0x2A, 0x0A, 0x12, 0x31, 0x64, 0x31, 0x99}};
// `ISA`, passive contexts {DF99F677-E9B5-4FBD-8493-B1DD6FBC733D}
inline constexpr GUID IID_IPassiveContextAttribute_1 = {
    0xDF99F677, 0xE9B5, 0x4FBD, {0x84, 0x93, 0xB1, 0xDD, 0x6F, 0xBC, 0x73, 0x3D}};
// `ITB` {F488BD6C-0AF9-405E-9E8B-08E676013A88}
inline constexpr GUID IID_ITransportBroker_1 = {
    0xF488BD6C, 0x0AF9, 0x405E, {0x9E, 0x8B, 0x08, 0xE6, 0x76, 0x01, 0x3A, 0x88}};
// `I_CONNECTION_TP` {0A06179D-1D49-49A0-94BB-AD8B9C1CA729}
inline constexpr GUID IID_IConnectionTransport_1 = {
    0x0A06179D, 0x1D49, 0x49A0, {0x94, 0xBB, 0xAD, 0x8B, 0x9C, 0x1C, 0xA7, 0x29}};
// `I_CONNECTIONLESS_TP` {23789013-FC8C-4FD5-A145-D07B05E492AA}
inline constexpr GUID IID_IConnectionLessTransport_1 = {
    0x23789013, 0xFC8C, 0x4FD5, {0xA1, 0x45, 0xD0, 0x7B, 0x05, 0xE4, 0x92, 0xAA}};
// `IBadAddrCache` {1CDEAC1F-0AA7-43BC-B628-BB4C6B7F54E8}
inline constexpr GUID IID_BadAddrCache = {
    0x1CDEAC1F, 0x0AA7, 0x43BC, {0xB6, 0x28, 0xBB, 0x4C, 0x6B, 0x7F, 0x54, 0xE8}};
// `INSP` {4E38DAEF-8BD5-4801-94FB-43BA078760DB}
inline constexpr GUID IID_ISimpleNameServiceProvider_3 = {
    0x4E38DAEF, 0x8BD5, 0x4801, {0x94, 0xFB, 0x43, 0xBA, 0x07, 0x87, 0x60, 0xDB}};
// `IDHCP` {2018E347-DA06-47B4-A3AF-4A3EC2ECB244}
inline constexpr GUID IID_IDhcpDriver_1 = {
    0x2018E347, 0xDA06, 0x47B4, {0xA3, 0xAF, 0x4A, 0x3E, 0xC2, 0xEC, 0xB2, 0x44}};
// `ISNS` {D6735542-FBC5-41F4-A24E-81CE94A4FB49}
inline constexpr GUID IID_ISimpleNameService_2 = {
    0xD6735542, 0xFBC5, 0x41F4, {0xA2, 0x4E, 0x81, 0xCE, 0x94, 0xA4, 0xFB, 0x49}};
// `IIoctl` {583A410F-7D18-48E2-B60D-D5A725ACB03B}
inline constexpr GUID IID_IKernelIoctl = {
    0x583A410F, 0x7D18, 0x48E2, {0xB6, 0x0D, 0xD5, 0xA7, 0x25, 0xAC, 0xB0, 0x3B}};
// local call interface (served by nobody) {38C279B6-A7C4-4C79-936F-4E36B501FF86}
inline constexpr GUID IID_ILocalRpc = {
    0x38C279B6, 0xA7C4, 0x4C79, {0x93, 0x6F, 0x4E, 0x36, 0xB5, 0x01, 0xFF, 0x86}};
// `IHTA` {098D1207-02BA-4E6C-B46C-B6006A4124DF}
inline constexpr GUID IID_IHostToAddress_1 = {
    0x098D1207, 0x02BA, 0x4E6C, {0xB4, 0x6C, 0xB6, 0x00, 0x6A, 0x41, 0x24, 0xDF}};
// service class under which the TCP transport files bad addresses
// {B18E7714-48AF-4784-9C6C-EFF6444DEDB3}
inline constexpr GUID PortisSvcClassId = {
    0xB18E7714, 0x48AF, 0x4784, {0x9C, 0x6C, 0xEF, 0xF6, 0x44, 0x4D, 0xED, 0xB3}};

#endif // TOLVAR_INCLUDE_KS_GUIDS_H
