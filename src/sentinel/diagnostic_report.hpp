#pragma once
// The text report of one network audit, as the settings dialog shows it.
#include <string>

#include "sentinel/network_audit.hpp"

namespace velto::sentinel {

std::string formatDiagnosticReport(const AuditResult& audit);

}  // namespace velto::sentinel
