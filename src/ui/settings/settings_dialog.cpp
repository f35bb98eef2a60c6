/*
 * Builds the options window's content as plain widgets wired with lambdas; no class stands behind
 * it. NewSettingsDialog takes the props by value and lets each tab builder read its start values
 * and move its own callbacks out. Fields that wait for "Save" are handed back through reference
 * parameters and read at the click, while the echo and microphone choices report at once. The
 * microphone list, the audio test and the scan answer through a callback that may come after the
 * window is gone, so each answer first checks a QPointer. Callbacks are tested before use, so an
 * unset one makes its control do nothing.
 */
#include "ui/settings/settings_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>

#include "ui/settings/markdown_view.hpp"
#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

int pad() {
  return ThemeSize(QStringLiteral("padding"));
}

// Plain text format keeps Qt from reading markup in the text, which matters for the microphone
// error, whose words come from outside. Word wrap lets a long sentence break instead of forcing
// the window wide.
QLabel* label(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(ThemeFont(style));
  l->setWordWrap(true);
  return l;
}

// Installs the layout on w, so w must not have one yet. Tabs append to the returned box and end
// with a stretch, which keeps their rows at the top when the window is taller than its content.
QVBoxLayout* page(QWidget* w, const QString& heading) {
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(pad(), pad(), pad(), pad());
  box->setSpacing(pad());
  box->addWidget(label(heading, TextStyle::Bold, w));
  return box;
}

// The form is made without a parent; addLayout hands it to box, which then owns it. Its margins
// are zero because the page around it already has them.
QFormLayout* form(QVBoxLayout* box) {
  auto* f = new QFormLayout;
  f->setContentsMargins(0, 0, 0, 0);
  f->setHorizontalSpacing(pad());
  f->setVerticalSpacing(pad());
  f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  box->addLayout(f);
  return f;
}

// The report is written line by line; Markdown would join its lines into one paragraph.
QString keepLineBreaks(QString text) {
  // The look-arounds match only a newline with no newline on either side, so blank lines between
  // paragraphs stay as they are. Two spaces before a newline are Markdown's hard break:
  // "a\nb\n\nc" becomes "a  \nb\n\nc", with a and b on separate lines and c still its own
  // paragraph.
  static const QRegularExpression single(QStringLiteral("(?<!\\n)\\n(?!\\n)"));
  return text.replace(single, QStringLiteral("  \n"));
}

// The style sheet knows primary and success faces; the scan is a warning, so it carries its own.
void warningFace(QPushButton* button) {
  // The disabled face is the same colour made lighter, so the button visibly fades while a scan
  // runs.
  const QColor face = ThemeColor(QStringLiteral("warning"), ThemeVariant::Light);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                       " border-radius: 3px; padding: 4px %2px; }"
                                       "QPushButton:disabled { background: %3; }")
                            .arg(face.name())
                            .arg(pad())
                            .arg(face.lighter(140).name()));
}

// Hands the two fields back through server and sound, because the "Save" button that reads them is
// made later, in NewSettingsDialog.
QWidget* generalTab(const SettingsProps& props, QLineEdit*& server, QCheckBox*& sound) {
  auto* w = new QWidget;
  QVBoxLayout* box = page(w, QStringLiteral("General Settings"));
  server = new QLineEdit(props.ServerAddr, w);
  server->setObjectName(QStringLiteral("settingsServer"));
  form(box)->addRow(QStringLiteral("Vuruz Server"), server);
  sound = new QCheckBox(QStringLiteral("Enable Sound Effects"), w);
  sound->setObjectName(QStringLiteral("settingsSound"));
  sound->setChecked(props.SoundEnabled);
  box->addWidget(sound);
  box->addStretch(1);
  return w;
}

// Moves three callbacks out of props, so it can run only once for a given props. The list holds
// just the system default until ListMicrophones answers.
QWidget* audioTab(SettingsProps& props) {
  auto* w = new QWidget;
  QVBoxLayout* box = page(w, QStringLiteral("Audio & Video Settings"));
  auto* mic = new QComboBox(w);
  mic->setObjectName(QStringLiteral("settingsMicrophone"));
  mic->setPlaceholderText(QStringLiteral("(Select one)"));
  // This entry comes first and is present before any device is known, so the test button has a
  // device name to pass from the start.
  mic->addItem(QString::fromLatin1(kSystemDefaultMicrophone));
  mic->setCurrentIndex(0);
  form(box)->addRow(QStringLiteral("Microphone"), mic);

  auto* test =
      new QPushButton(ThemeIcon(QStringLiteral("mediaPlay")), QStringLiteral("Test Audio"), w);
  test->setObjectName(QStringLiteral("settingsTestAudio"));
  box->addWidget(test, 0, Qt::AlignLeft);
  auto* level = new QProgressBar(w);
  level->setObjectName(QStringLiteral("settingsMicLevel"));
  level->setRange(0, 100);
  // Qt replaces %p with the percentage done; with the range 0 to 100 that equals the value set
  // below.
  level->setFormat(QStringLiteral("Microphone level: %p%"));
  level->hide();
  box->addWidget(level);
  QLabel* problem = label(QString(), TextStyle::Italic, w);
  problem->setObjectName(QStringLiteral("settingsMicProblem"));
  problem->hide();
  box->addWidget(problem);
  auto* echo = new QCheckBox(QStringLiteral("Echo cancellation and noise suppression"), w);
  echo->setObjectName(QStringLiteral("settingsEchoCancellation"));
  echo->setAccessibleName(echo->text());
  echo->setChecked(props.EchoCancellation);
  box->addWidget(echo);
  box->addStretch(1);
  // Connected after setChecked, so showing the stored state is not reported as a change. A toggle
  // takes effect at once and does not wait for "Save".
  QObject::connect(echo, &QCheckBox::toggled, w,
                   [onChange = std::move(props.OnEchoCancellationChange)](bool on) {
                     if (onChange) onChange(on);
                   });

  // Only the user's own picks are reported: filling the list is not a switch of device.
  QObject::connect(mic, &QComboBox::activated, w,
                   [mic, onChange = std::move(props.OnAudioChange)](int) {
                     if (onChange) onChange(mic->currentText());
                   });
  if (props.ListMicrophones) {
    // The device list may arrive after the window is closed; the QPointer then reads null and the
    // answer is dropped.
    QPointer<QComboBox> alive(mic);
    props.ListMicrophones([alive, chosen = props.Microphone](const QStringList& devices) {
      if (alive == nullptr) return;
      const QString shown = alive->currentText();
      for (const QString& d : devices)
        if (alive->findText(d) < 0) alive->addItem(d);
      // Keep what the user picked meanwhile; otherwise show the stored choice.
      const QString want =
          shown != QString::fromLatin1(kSystemDefaultMicrophone) || chosen.isEmpty() ? shown
                                                                                     : chosen;
      // A stored microphone that is no longer plugged in gives -1, and the entry shown stays
      // selected. With "System Default" shown and a stored "usb-mic" in the list, want is
      // "usb-mic" and its index is selected. Setting the index from code does not emit activated,
      // so OnAudioChange stays silent.
      const int at = alive->findText(want);
      if (at >= 0) alive->setCurrentIndex(at);
    });
  }

  QObject::connect(
      test, &QPushButton::clicked, w,
      [mic, test, level, problem, onTest = std::move(props.OnTestAudio)] {
        // Tested before anything changes: without a tester the button must not end up disabled
        // with no answer to enable it again.
        if (!onTest) return;
        test->setEnabled(false);
        level->setRange(0, 0);  // busy until the recording is measured
        level->show();
        problem->hide();
        // One guard covers all three widgets, since the button, the bar and the error label share
        // the same parent page and are destroyed with it.
        QPointer<QWidget> alive(test);
        onTest(mic->currentText(), [alive, test, level, problem](double peak, const QString& err) {
          if (alive == nullptr) return;
          test->setEnabled(true);
          // Leaves the busy state on both outcomes, so the bar is ready for a value even when an
          // error hides it now.
          level->setRange(0, 100);
          if (!err.isEmpty()) {
            level->hide();
            problem->setText(err);
            problem->show();
            return;
          }
          // The peak is held to 0..1 and rounded to the nearest percent by adding a half before
          // the cut: 0.426 gives 42.6 + 0.5 = 43.1, shown as 43, and a peak of 1.3 shows 100.
          level->setValue(static_cast<int>(std::clamp(peak, 0.0, 1.0) * 100 + 0.5));
        });
      });
  return w;
}

QCheckBox* meshSwitch(const QString& text, const char* name, bool on, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setAccessibleName(text);
  box->setChecked(on);
  return box;
}

// The two mesh switches go back through the references and have no handlers of their own: flipping
// one changes nothing until "Save" reads it.
QWidget* privacyTab(const SettingsProps& props, QCheckBox*& dhtServer, QCheckBox*& publicName) {
  auto* w = new QWidget;
  QVBoxLayout* box = page(w, QStringLiteral("Sovereign Mesh Privacy"));
  dhtServer = meshSwitch(QStringLiteral("Answer DHT queries for other nodes (server mode)"),
                         "settingsDhtServer", props.MeshDhtServer, w);
  box->addWidget(dhtServer);
  // Contacts find each other under names only they can derive; this is the open form.
  publicName = meshSwitch(QStringLiteral("Announce under my user name: anyone can see when you "
                                         "are online and your addresses"),
                          "settingsPublicName", props.MeshPublicName, w);
  box->addWidget(publicName);
  box->addWidget(label(QStringLiteral("Announcing under the user name also takes sealed "
                                      "messages on the first mesh protocol from contacts who "
                                      "have sent no mesh card. Mesh changes apply the next "
                                      "time Velto starts."),
                       TextStyle::Italic, w));
  box->addWidget(new QCheckBox(QStringLiteral("Allow Local mDNS Discovery"), w));
  box->addStretch(1);
  return w;
}

// The page sits in a scroll area because the report view grows to the height of its text. The
// resizable widget follows the width of the area, so with the horizontal bar off the text wraps
// instead of running out of sight.
QWidget* sentinelTab(SettingsProps& props) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* w = new QWidget;
  QVBoxLayout* box = page(w, QStringLiteral("Velto Sentinel Diagnostic"));
  box->addWidget(label(QStringLiteral("Autonomous system health and network path auditing."),
                       TextStyle::Regular, w));
  auto* line = new QFrame(w);
  line->setFrameShape(QFrame::HLine);
  box->addWidget(line);
  auto* scan = new QPushButton(ThemeIcon(QStringLiteral("search")),
                               QStringLiteral("Run Forensic Network Scan"), w);
  scan->setObjectName(QStringLiteral("settingsScan"));
  warningFace(scan);
  box->addWidget(scan);
  auto* busy = new QProgressBar(w);
  busy->setObjectName(QStringLiteral("settingsScanBusy"));
  // An empty range makes Qt draw a moving busy bar, as the audit gives no progress to show.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setMaximumHeight(6);
  busy->hide();
  box->addWidget(busy);
  auto* report = new MarkdownView(false, w);
  report->setObjectName(QStringLiteral("settingsReport"));
  report->hide();
  box->addWidget(report);
  box->addStretch(1);
  // Set only after the page has its layout, as QScrollArea requires; the area then owns the page.
  scroll->setWidget(w);

  QObject::connect(
      scan, &QPushButton::clicked, w, [scan, busy, report, source = std::move(props.Sentinel)] {
        if (!source.GetDiagnosticSummaries) return;
        scan->setEnabled(false);  // one audit at a time
        busy->show();
        // The audit takes seconds, so the window may be closed before it answers; busy and report
        // share the button's parent and need no guard of their own.
        QPointer<QWidget> alive(scan);
        source.GetDiagnosticSummaries([alive, scan, busy, report](const QString& text) {
          if (alive == nullptr) return;
          busy->hide();
          scan->setEnabled(true);
          report->show();
          // Each scan replaces the report of the one before.
          report->setMarkdownText(keepLineBreaks(text));
        });
      });
  return scroll;
}

}  // namespace

// Returns a plain widget for the caller to place. The tab builders must run before the "Save"
// connection, because they fill the field pointers that it captures.
QWidget* NewSettingsDialog(SettingsProps props, QWidget* parent) {
  auto* dialog = new QWidget(parent);
  auto* border = new QVBoxLayout(dialog);
  border->setContentsMargins(0, 0, 0, 0);
  border->setSpacing(0);

  auto* tabs = new QTabWidget(dialog);
  QLineEdit* server = nullptr;
  QCheckBox* sound = nullptr;
  tabs->addTab(generalTab(props, server, sound), ThemeIcon(QStringLiteral("settings")),
               QStringLiteral("General"));
  tabs->addTab(audioTab(props), ThemeIcon(QStringLiteral("mediaVideo")),
               QStringLiteral("Audio && Video"));  // "&&": a lone "&" marks a shortcut
  QCheckBox* dhtServer = nullptr;
  QCheckBox* publicName = nullptr;
  tabs->addTab(privacyTab(props, dhtServer, publicName), ThemeIcon(QStringLiteral("visibility")),
               QStringLiteral("Privacy"));
  tabs->addTab(sentinelTab(props), ThemeIcon(QStringLiteral("info")), QStringLiteral("Sentinel"));
  // The tabs take all spare height, and the button below keeps its own.
  border->addWidget(tabs, 1);

  auto* bottom = new QVBoxLayout;
  bottom->setContentsMargins(pad(), pad(), pad(), pad());
  auto* save =
      new QPushButton(ThemeIcon(QStringLiteral("confirm")), QStringLiteral("Save"), dialog);
  save->setObjectName(QStringLiteral("settingsSave"));
  save->setProperty("importance", QStringLiteral("high"));
  save->setMinimumHeight(30);
  bottom->addWidget(save);
  border->addLayout(bottom);

  // The captured fields are descendants of dialog, which is also the context of the connection, so
  // the handler cannot outlive them.
  QObject::connect(save, &QPushButton::clicked, dialog,
                   [server, sound, dhtServer, publicName, onSave = std::move(props.OnSave),
                    onSaveMesh = std::move(props.OnSaveMesh)] {
                     // The mesh first: the server's save closes the window.
                     if (onSaveMesh) onSaveMesh(dhtServer->isChecked(), publicName->isChecked());
                     // Runs last and touches the fields only to build its arguments, so nothing
                     // here reads a widget after the window has begun to close.
                     if (onSave) onSave(server->text(), sound->isChecked());
                   });
  return dialog;
}

}  // namespace velto::ui
