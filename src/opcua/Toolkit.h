#pragma once

// The OPC server toolkit interface of the program: the calls it makes to
// publish items and the callbacks it registers. This library serves the items
// to OPC UA clients (opc.tcp binary; security policy None, Basic256Sha256,
// Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss). Every function may be called from any thread;
// callbacks run on the library's own threads, only between InitWTOPCsvr and
// UninitWTOPCsvr.
//
// Access control happens before any callback: a session of the observer role
// (see opcua/UserStore.h) never reaches the write callback (its writes get
// BadUserAccessDenied), its Reads with maxAge 0 are answered from the cache
// without the device-read callback, and its requests for unknown items are
// logged and not passed to the unknown-item callback. Only operator sessions
// reach those three callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devtypes.h"

// Names one item. Never 0 for a created item and never reused while the
// process lives; 0 means "no item".
using OpcItemHandle = uint32_t;

// Callback results.
constexpr uint32_t OPC_E_INVALIDHANDLE = 0xC0040001u;

// A client asked for an item that does not exist (Read, monitored item or
// browse path naming ns=1;s=<itemName>). path is the item id's prefix up to
// its last '.', itemName the whole item id. The result is not used.
using UnknownItemProc = int (*)(const char* path, const char* itemName);
// A client writes an item: *error is 0 (accepted), OPC_E_INVALIDHANDLE or
// E_FAIL; newValue already has the item's type.
using WriteNotifyProc = void (*)(OpcItemHandle handle, VARIANT* newValue, uint32_t* error);
// The number of connected clients changed.
using DisconnectProc = void (*)(uint32_t clientCount);
// A client reads an item from the device (Read with maxAge 0). value, quality
// and timestamp hold the cached state on entry; a quality of 0 on return
// means bad.
using DeviceReadProc = void (*)(OpcItemHandle handle, VARIANT* value, uint16_t* quality, FILETIME* timestamp);

// Item properties.
constexpr uint32_t OPC_PROP_UNITS = 100;     // "EU Units", text
constexpr uint32_t OPC_PROP_DESC = 101;      // "Item Description", text
constexpr uint32_t OPC_PROP_TIMEZONE = 108;  // "Item Timezone", 32-bit int

// When the source of items (a device) last confirmed that their values
// still hold: 100 ns ticks since 1601-01-01 UTC (FILETIME, which is also the
// OPC UA DateTime), 0 for never. The program stamps it; the items created
// with it only read it.
using ConfirmedClock = std::atomic<int64_t>;

// The device an item belongs to, for the publication of its changes to a
// message broker: the id of the device's data set writer (0: none, the item
// is not published there) and the device's name, which starts the item id.
struct ItemOwner {
  uint16_t writerId = 0;
  std::string deviceName;
};

// Items. CreateTag gives 0 for an empty item id or one that names an item
// already (a node id names one node); the item's data type follows the type
// of its latest value until SetTagDataType fixes it. With a confirmed clock,
// a Read from the cache of the item while it is Good answers as its
// ServerTimestamp the later of its last change and the clock: the time the
// value was last known to be right. Subscriptions are not told when only the
// clock moves. sourceTime: the item's source time as made (a null pointer:
// now; a zero time: none, as for a value no source stamped). owner: the
// device the item belongs to (null: none).
OpcItemHandle CreateTag(const char* itemId, const VARIANT& value, uint16_t quality, bool writable,
                        std::shared_ptr<const ConfirmedClock> confirmed = nullptr,
                        const FILETIME* sourceTime = nullptr, const ItemOwner* owner = nullptr);
// Fixes the item's data type (its DataType attribute, and the type a write
// is converted to for the write callback) whatever type its values have.
// Unknown or removed handles are ignored.
bool SetTagDataType(OpcItemHandle handle, VARTYPE type);
bool RemoveTag(OpcItemHandle handle);
bool SetTagProperties(OpcItemHandle handle, uint32_t propertyId, const char* propertyName, const VARIANT& value);
// Unknown or removed handles are ignored.
bool UpdateTag(OpcItemHandle handle, const VARIANT& value, uint16_t quality);
bool UpdateTagWithTimeStamp(OpcItemHandle handle, const VARIANT& value, uint16_t quality, FILETIME timestamp);

// Callbacks.
bool EnableUnknownItemNotification(UnknownItemProc proc);
bool EnableWriteNotification(WriteNotifyProc proc, bool convertToNativeType);
bool EnableDisconnectNotification(DisconnectProc proc);
bool EnableDeviceRead(DeviceReadProc proc);

// Server identity.
bool SetServerVersion(uint16_t major, uint16_t minor, uint16_t build);
bool SetVendorInfo(const char* vendor);

// Registration: records the class keys in the settings store
// ("HKEY_CLASSES_ROOT\CLSID\<clsid>\LocalServer32" = exePath and the
// program identifier; "HKEY_CLASSES_ROOT\AppID\<clsid>" "LocalService" =
// serviceName). The class id of AddLocalServiceKeysToRegistry is the one of
// SetServerOptions.
bool UpdateRegistry(const char* clsid, const char* progId, const char* description, const char* exePath);
bool UnregisterServer(const char* clsid, const char* progId);
bool AddLocalServiceKeysToRegistry(const char* serviceName);

// Serving.
bool InitWTOPCsvr(const char* clsid, uint32_t rateMs);
uint32_t NumbrClientConnections();
void RequestDisconnect();
bool UninitWTOPCsvr();

namespace opcua {

// Set before InitWTOPCsvr (and before the registration calls). Port 0
// takes a free port (see BoundPort).
struct ServerOptions {
  std::string classId;      // the server's class identifier
  uint16_t port = 4840;     // opc.tcp port ("OPC UA Port")
  std::string bindAddress;  // empty: all interfaces
  std::string applicationName = "CORVELOPC";
  std::string settingsStorePath;  // empty: the settings store of the home folder
  // The folder of the certificate store (pki/) and the users file; empty:
  // the home folder.
  std::string homeFolder;
  // Role of a session without a user: 0 refused, 1 observer, 2 operator
  // ("Anonymous Access").
  int anonymousAccess = 1;
  // The security policies offered: their names separated by commas (None,
  // Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss); empty:
  // all of them ("OPC UA Security Policies").
  std::string securityPolicies;
  // Looks up the host's full domain names from its host name; empty: the
  // resolver (getaddrinfo). A test's stands in for a name server.
  std::function<std::vector<std::string>(const std::string& hostName)> domainNameLookup;
  // A client whose machine stops answering (its power or its network gone,
  // so that no end of the connection ever arrives) is given up after this
  // many seconds without a word from it; its sessions then count as left
  // without their connection. Tests shorten it.
  uint32_t deadPeerSeconds = 90;
  // A client whose certificate chain holds an authority without a
  // revocation list: 0 let in (the log names each such authority once), 1
  // refused ("Reject Unknown Revocation").
  int rejectUnknownRevocation = 0;
  // How often, in ms, the server looks whether the trust folders of its
  // certificate store changed; when they did, an open channel whose
  // certificate a new revocation list revokes is closed with its sessions.
  // A list put in place thus takes effect on open channels within this
  // time and half a second. Tests shorten it.
  uint32_t revocationCheckMs = 30000;
  // The clock that period runs on; empty: the steady clock. A test's steps
  // through the period.
  std::function<std::chrono::steady_clock::time_point()> revocationClock;
};
void SetServerOptions(const ServerOptions& options);
// The port the server listens on while it serves; 0 otherwise.
uint16_t BoundPort();
// A client's session, as the administration shows it.
struct SessionInfo {
  // The client's address and port as its connection has them ("10.0.0.7:50412");
  // its address alone once that connection is gone.
  std::string peer;
  std::string user;            // empty: anonymous (or not activated yet)
  std::string role;            // "observer" or "operator"; empty while not activated
  std::string securityPolicy;  // of the channel it was last activated on: "None", "Basic256Sha256", ...
  std::string securityMode;    // "None", "Sign" or "SignAndEncrypt"
  int64_t created = 0;         // 100 ns ticks since 1601-01-01 UTC (FILETIME)
  bool activated = false;
};
// The sessions there are, oldest first (none while not serving).
std::vector<SessionInfo> SessionSnapshot();
// Data change notifications sent to clients since the process started.
uint64_t NotificationsSent();
// Why the server offers no endpoint at all while it serves (None left out
// of "OPC UA Security Policies" and a certificate store that cannot be
// opened); "" when it offers one, or does not serve.
std::string NoEndpointReason();

}  // namespace opcua
