/*
 * Formats an AuditResult as fixed multi-line text, where the healthy flag drives both the System
 * line and the Media Path line.
 */
#include "sentinel/diagnostic_report.hpp"

namespace velto::sentinel {

std::string formatDiagnosticReport(const AuditResult& audit) {
  std::string text = "Velto SENTINEL REPORT\n-----------------------\nSystem: ";
  text += audit.healthy ? "HEALTHY" : "DEGRADED";
  text += "\nPublic Endpoint: ";
  text += audit.endpoint;
  text += "\nMedia Path: ";
  text += audit.healthy ? "true" : "false";
  text += "\n\nADVICE:\n";
  text += audit.advice;
  return text;
}

}  // namespace velto::sentinel
