#pragma once
// The About window and the credit window.
namespace velto::app {

class VeltoApp;

// A new About window each call.
void showAboutDialog();

// A new credit window each call. "Add Credit" only announces the API endpoint; no request is
// made and no credit is recorded.
void ShowBuyCreditDialog(VeltoApp& app);

// The About window's Markdown text.
const char* AboutText();

}  // namespace velto::app
