#pragma once

// The host network interface the server announces in its UDP search
// replies: the list of the host's interfaces with an IPv4 address (from the
// system, the loopback interface last so that it is never the default), the
// choice at start-up from the setting "NIC_IP", and the usable test.

#include <vector>

#include "base/Globals.h"

struct ifaddrs;

// The host's interfaces with an IPv4 address, in the system's order with
// loopback interfaces last. An interface with several addresses is listed
// once, with its first; an address with a label ("eth0:1") counts as one of
// its interface's ("eth0").
std::vector<tIPNODE> GetNicList();
// The same from a list of the system's form (tests).
std::vector<tIPNODE> NicListFrom(const ifaddrs* all);

// Operational and not the loopback.
bool IsUsableNic(const tIPNODE& node);

// Start-up choice: gNicList := the host's list; the interface whose address
// "NIC_IP" names stays chosen (nothing is written); otherwise the first
// usable interface's address (empty when there is none) is chosen and
// written to "NIC_IP". The address 127.0.0.1 may be chosen by the setting
// alone: the loopback is usable only when named.
void SelectHostNic();
// The same over a given list (tests).
void SelectHostNicFrom(std::vector<tIPNODE> list);

// The entry of gNicList with that address, or null.
const tIPNODE* FindNic(const std::string& ip);

void FreeNicLists();
