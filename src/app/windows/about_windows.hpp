#pragma once
// The About window and the credit window.
#include <functional>
#include <string>

namespace velto::app {

// A new About window each call.
void showAboutDialog();

// A new credit window each call. "Add Credit" only announces the API endpoint; no request is
// made and no credit is recorded.
// apiEndpoint names the endpoint when the button is pressed.
void ShowBuyCreditDialog(std::function<std::string()> apiEndpoint);

// The About window's Markdown text.
const char* AboutText();

}  // namespace velto::app
