// "New Group Chat": what "Create" sends for each way the dialog is filled in.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <regex>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/group_chat.hpp"
#include "store/contacts.hpp"
#include "ui/group_dialog/group_dialog.hpp"

using namespace velto;

class GroupDialogTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void create_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("checked");
    QTest::addColumn<QStringList>("members");  // empty: nothing sent
    QTest::addColumn<bool>("warned");
    QTest::newRow("one friend") << "Mesh Lords" << QList<int>{1} << QStringList{"carol"} << false;
    QTest::newRow("order of the list")
        << "x" << QList<int>{2, 0} << QStringList{"bob", "dave"} << false;
    QTest::newRow("leading space kept") << " Lords" << QList<int>{0} << QStringList{"bob"} << false;
    QTest::newRow("blank name") << "   " << QList<int>{0} << QStringList{} << false;
    QTest::newRow("no member") << "Lords" << QList<int>{} << QStringList{} << true;
  }

  void create() {
    QFETCH(QString, name);
    QFETCH(QList<int>, checked);
    QFETCH(QStringList, members);
    QFETCH(bool, warned);
    app::AppOptions o;
    o.dataDir = (dir_.path() + "/" + QTest::currentDataTag()).toStdString();
    o.withTray = false;
    auto a = app::NewVeltoApp(o);
    a->setUsername("ann");
    for (const char* f : {"bob", "carol", "dave"}) store::InsertContact(a->session().db(), f);
    a->session().contacts().loadFriends();  // the echo entry heads the list
    QWidget main;
    main.show();
    a->Main.window = &main;
    std::vector<protocol::VuruzMessage> sent;
    app::showNewGroupDialog(app::MakeGroupDialogContext(*a),
                            [&](protocol::VuruzMessage m) { sent.push_back(m); });

    auto* dialog = main.findChild<QDialog*>("newGroupDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("New Group Chat"));
    QCOMPARE(dialog->findChild<QLineEdit*>("groupName")->placeholderText(),
             QString("E.g. The Mesh Lords"));
    dialog->findChild<QLineEdit*>("groupName")->setText(name);
    QList<QCheckBox*> boxes = dialog->findChildren<QCheckBox*>("member");
    QCOMPARE(boxes.size(), 4);
    QCOMPARE(boxes[0]->text(), QString(app::kEchoName));
    for (int i : checked) boxes[i + 1]->setChecked(true);
    dialog->findChild<QPushButton*>("createButton")->click();
    QCoreApplication::processEvents();

    auto* warning = main.findChild<QMessageBox*>();
    QCOMPARE(warning != nullptr, warned);
    if (warning) QCOMPARE(warning->text(), QString("Select at least one contact"));
    if (members.isEmpty()) {
      QVERIFY(sent.empty());
      return;
    }
    QCOMPARE(sent.size(), size_t(1));
    const protocol::VuruzMessage& m = sent[0];
    QCOMPARE(m.Type, std::string("convo_create"));
    QCOMPARE(m.Sender, std::string("ann"));
    QCOMPARE(QString::fromStdString(m.ConvoName), name);
    QStringList got;
    for (const auto& s : m.Members) got << QString::fromStdString(s);
    QCOMPARE(got, members);
    QVERIFY2(std::regex_match(m.ConvoID, std::regex("convo_[0-9]{19}_ann")), m.ConvoID.c_str());
  }

  void cancelSendsNothing() {
    app::AppOptions o;
    o.dataDir = (dir_.path() + "/cancel").toStdString();
    o.withTray = false;
    auto a = app::NewVeltoApp(o);
    store::InsertContact(a->session().db(), "bob");
    a->session().contacts().loadFriends();
    QWidget main;
    main.show();
    a->Main.window = &main;
    int sent = 0;
    app::showNewGroupDialog(app::MakeGroupDialogContext(*a),
                            [&](protocol::VuruzMessage) { ++sent; });
    auto* dialog = main.findChild<QDialog*>("newGroupDialog");
    dialog->findChild<QLineEdit*>("groupName")->setText("x");
    dialog->findChild<QCheckBox*>("member")->setChecked(true);
    dialog->findChild<QPushButton*>("cancelButton")->click();
    QCOMPARE(sent, 0);
  }
};

QTEST_MAIN(GroupDialogTest)
#include "group_chat_test.moc"
