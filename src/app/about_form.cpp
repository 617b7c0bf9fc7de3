// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/about_form.h"

#include <QLabel>
#include <QScroller>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace varo::app {

namespace {

// The links list keeps each row's web address under this role, so the click handler reads it
// directly and never has to split the two-line row text.
constexpr int kLinkRole = Qt::UserRole;

// Builds one read-only text tab. setPlainText keeps the text from being read as markup, and
// setOpenLinks(false) stops the browser from navigating inside itself. The touch gesture on the
// viewport lets a finger drag scroll the text. The parent passed in owns the widget.
QTextBrowser* ReadOnlyText(QWidget* parent, const QString& text) {
  auto* t = new QTextBrowser(parent);
  t->setOpenLinks(false);
  t->setPlainText(text);
  t->setWordWrapMode(QTextOption::WordWrap);
  t->setFrameShape(QFrame::NoFrame);
  QScroller::grabGesture(t->viewport(), QScroller::TouchGesture);
  return t;
}

// Shown under the logo on the first tab. Each of the three texts that follow fills one tab of its
// own.
const char kNotice[] =
    "Varo UA Version 5.22\n"
    "Copyright (c) 2026 the Varo UA Explorer developers\n"
    "https://varo-ua.example.org\n\n"
    "Varo UA Mobile Explorer is built with the Varo client toolkit: its own OPC UA stack, a "
    "protocol-neutral data-access layer and one link per protocol.";

const char kAbout[] =
    "Version 2.0\n\n"
    "Varo UA Mobile Explorer connects to OPC UA servers (opc.tcp://) and OPC XML-DA servers "
    "(http://), browses their address space, organises items in groups, monitors their "
    "values, qualities and time stamps, writes values, and shows item properties and the "
    "server status.\n\n"
    "Licences\n"
    "The Varo libraries (UA stack, toolkit core, protocol links) are licensed under the "
    "Mozilla Public License 2.0.\n"
    "Qt 6 (Core, Gui, Widgets) is used under the GNU Lesser General Public License v3.\n"
    "Qt Charts is used under the GNU General Public License v3; the explorer program as a "
    "whole is therefore distributed under the GNU General Public License v3.\n"
    "libcurl (curl licence), pugixml (MIT licence) and, when present, OpenSSL 3 libcrypto "
    "(Apache License 2.0, loaded at run time) are used by the protocol links.";

const char kOpcUa[] =
    "OPC UA (Unified Architecture) is the platform-independent standard of the OPC "
    "Foundation for exchanging data in industrial automation. A server offers an address "
    "space of nodes (objects, variables, methods) connected by references; a client "
    "browses it, reads and writes attributes, calls methods and subscribes to data changes. "
    "Messages travel in a compact binary encoding over TCP (opc.tcp://), in secure channels "
    "that sign and encrypt them with X.509 certificates, and sessions carry the user's "
    "identity: anonymous, user name and password, or a certificate.";

const char kOpcXmlDa[] =
    "OPC XML-DA is the OPC Foundation's Data Access specification for web services: a "
    "client reaches the server with SOAP messages over HTTP. It offers the classic data "
    "access model of items with value, quality and time stamp: GetStatus, Browse, "
    "GetProperties, Read and Write, and subscriptions that the client polls with "
    "SubscriptionPolledRefresh. Many plants still run XML-DA gateways in front of classic "
    "OPC DA servers.";

}  // namespace

TAboutForm::TAboutForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("About Dialog");
  HeaderLabel->setText("OPC UA Explorer");
  bInfo->hide();

  // With the tabs at the bottom and a 49 px minimum tab height, each tab gives a taller touch
  // target. The tab widget is created on Content() but only put into Content()'s layout at the end
  // of the constructor.
  TabControl1 = new QTabWidget(Content());
  TabControl1->setObjectName("TabControl1");
  TabControl1->setTabPosition(QTabWidget::South);
  TabControl1->setStyleSheet("QTabBar::tab { min-height: 49px; }");

  // First tab: the logo above the notice. Stretch factor 1 gives the text all the spare height, so
  // the logo stays at its pixmap's size.
  auto* notice = new QWidget(TabControl1);
  auto* nl = new QVBoxLayout(notice);
  auto* logo = new QLabel(notice);
  logo->setObjectName("Logo");
  logo->setPixmap(LoadResourceBitmap("logo"));
  logo->setAlignment(Qt::AlignCenter);
  nl->addWidget(logo);
  nl->addWidget(ReadOnlyText(notice, kNotice), 1);
  TabControl1->addTab(notice, "Varo");
  // These tabs are the text browsers themselves. addTab takes them into the tab widget's page
  // stack, so no wrapper widget is needed.
  TabControl1->addTab(ReadOnlyText(TabControl1, kAbout), "About");
  TabControl1->addTab(ReadOnlyText(TabControl1, kOpcUa), "OPC UA");
  TabControl1->addTab(ReadOnlyText(TabControl1, kOpcXmlDa), "OPC XML DA");

  // Links tab: a header over a list. The zero margins let the list reach the tab's edges.
  auto* links = new QWidget(TabControl1);
  auto* ll = new QVBoxLayout(links);
  ll->setContentsMargins(0, 0, 0, 0);
  auto* header = new QLabel("Links", links);
  header->setMinimumHeight(44);
  header->setAlignment(Qt::AlignCenter);
  ll->addWidget(header);
  ListLinks = new QListWidget(links);
  ListLinks->setObjectName("ListLinks");
  QScroller::grabGesture(ListLinks->viewport(), QScroller::TouchGesture);
  const struct {
    const char* title;
    const char* url;
  } kLinks[] = {{"Varo UA Explorer", "https://varo-ua.example.org"},
                {"Varo OPC gateway", "https://varo-ua.example.org/gateway"},
                {"OPC Foundation", "https://opcfoundation.org"}};
  // Each link becomes one row with the title and the address on two lines, and the address is also
  // stored under kLinkRole. The size hint's width of 0 leaves the width to the list; only the 56
  // px height applies.
  for (const auto& link : kLinks) {
    auto* e = new QListWidgetItem(QString(link.title) + "\n" + link.url, ListLinks);
    e->setData(kLinkRole, QString(link.url));
    e->setSizeHint(QSize(0, 56));
  }
  // One tap opens the stored address through ShellOpen. The lambda captures nothing, so it depends
  // only on the clicked row's data.
  connect(ListLinks, &QListWidget::itemClicked, this,
          [](QListWidgetItem* e) { ShellOpen(e->data(kLinkRole).toString()); });
  ll->addWidget(ListLinks, 1);
  TabControl1->addTab(links, "Links");
  // Makes the notice tab the one shown first, whatever tab was current after the tabs were added.
  TabControl1->setCurrentIndex(0);

  // Content() gets its layout only after all of its children exist. The zero margins let the tabs
  // fill the screen area.
  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(TabControl1);
}

}  // namespace varo::app
