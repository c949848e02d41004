#pragma once

#include "PowerShellWord.h"
#include "StandinCommand.h"

#include <optional>

// The DnsServer module's cmdlets as the product runs them, over the DNS
// server role of the host state. None when the pipeline is no DnsServer
// cmdlet; unrecognised() for a DnsServer cmdlet or form outside the
// catalogue.
std::optional<StandinResult> dnsServerCmdlet(const std::vector<PowerShellStage>& stages);

// The DnsServer pipelines with script blocks the product runs, read from the
// script's text: the primary zones' listing and the removal of a host's
// records whose address is -Like one of the patterns. None for another script.
std::optional<StandinResult> dnsServerScript(const std::string& script);
