// SPDX-License-Identifier: MPL-2.0
// The XML-DA messages and the eight calls: the requests as written (checked against the
// published schema), the demo server's replies (checked the same way) and what the calls make
// of them, and the failure paths of a call.
#include "xmlda/soap_call.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/strings.h"
#include "support/xmlda_demo_server.h"
#include "support/xmlda_schema.h"

namespace varo::xmlda {
namespace {

using varo::test::XmlDaDemoServer;
using varo::test::XmlDaSchema;

const std::string kNs(kXmlDaNamespace);

// Returns the text between the first <soap:Body> and the first </soap:Body>. The 11 is the length
// of "<soap:Body>", so the slice starts at the method element. The document must contain both tags
// spelled exactly this way.
std::string BodyOf(const std::string& document) {
  const size_t from = document.find("<soap:Body>") + 11;
  return document.substr(from, document.find("</soap:Body>") - from);
}

// Heap-allocates a value-initialised T. This is the std::unique_ptr form in which the messages
// hold their list entries and sub-objects.
template <class T>
std::unique_ptr<T> Make() {
  return std::make_unique<T>();
}

// Builds an item from a name, a client handle and an optional requested type. With the default
// empty reqType, ReqType stays empty. The schema test below shows that an empty ReqType is left
// out of the written request and a set one is written.
std::unique_ptr<ItemValue> ReadItem(const std::string& name, const std::string& handle,
                                    const std::string& reqType = "") {
  auto item = Make<ItemValue>();
  item->ItemName = name;
  item->ClientItemHandle = handle;
  item->ReqType = reqType;
  return item;
}

// Writing GetStatus yields the SOAP action (namespace followed by the method name) through the
// third argument. It writes the attributes in the order LocaleID, ClientRequestHandle, and it puts
// the XML declaration and envelope before the body.
TEST(XmlDaMessages, GetStatusRequest) {
  GetStatus request;
  request.LocaleID = "en";
  request.ClientRequestHandle = "Client";
  std::string action;
  const std::string doc = WriteRequestDocument(request, kNs, &action);
  EXPECT_EQ(action, kNs + "GetStatus");
  EXPECT_EQ(BodyOf(doc), R"(<GetStatus xmlns=")" + kNs + R"(" LocaleID="en" ClientRequestHandle="Client"/>)");
  EXPECT_TRUE(StartsWith(doc, R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope )")) << doc;
}

// An empty ItemPath is still written as ItemPath="", both on the request and on each item
// identifier. Other empty strings, false values and empty values are left out.
TEST(XmlDaMessages, EmptyItemPathIsWrittenAndEmptyValuesAreNot) {
  GetProperties request;
  request.ItemIDs.push_back(Make<ItemIdentifier>());
  EXPECT_EQ(BodyOf(WriteRequestDocument(request, kNs)),
            R"(<GetProperties xmlns=")" + kNs + R"(" ItemPath=""><ItemIDs ItemPath=""/></GetProperties>)");

  Write write;
  write.ReturnValuesOnReply = true;
  write.ItemList.push_back(Make<WriteRequestItemList>());
  write.ItemList[0]->Items.push_back(ReadItem("Static.Int", "1"));
  write.ItemList[0]->Items[0]->Quality = Make<OPCQuality>();
  write.ItemList[0]->Items[0]->Quality->QualityField = qualityBits::bad;  // never written
  // Only ItemName and ClientItemHandle carry text here. The Quality sub-object exists, so an empty
  // <Quality/> element is written for it even though its field holds bad.
  EXPECT_EQ(
      BodyOf(WriteRequestDocument(write, kNs)),
      R"(<Write xmlns=")" + kNs +
          R"(" ReturnValuesOnReply="true"><ItemList ItemPath=""><Items ItemPath="" ItemName="Static.Int" )"
          R"(ClientItemHandle="1"><Quality/></Items></ItemList></Write>)");
}

// Reading a reply creates records for every sub-object, even an absent one, and gives them their
// defaults. Repeated elements become list entries in document order, with nested lists filled the
// same way.
TEST(XmlDaMessages, ResponsesFillEveryRecordAndKeepListOrder) {
  const std::string envelope =
      R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)"
      R"(<GetStatusResponse xmlns=")" +
      kNs + R"("/></soap:Body></soap:Envelope>)";
  GetStatusResponse status;
  // ReadResponseDocument fills the passed object in place from the single method element in the
  // body.
  ReadResponseDocument(envelope, status);
  ASSERT_NE(status.GetStatusResult, nullptr);
  ASSERT_NE(status.Status, nullptr);
  EXPECT_EQ(status.Status->StatusInfo, "");
  // The reply has no ServerState attribute, so running is the value the freshly made record
  // carries by default.
  EXPECT_EQ(status.GetStatusResult->ServerState, serverState::running);

  BrowseResponse browse;
  ReadResponseDocument(
      R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)"
      R"(<BrowseResponse xmlns=")" +
          kNs +
          R"(" MoreElements="true" ContinuationPoint="cp"><Elements Name="a" IsItem="true"/>)"
          R"(<Elements Name="b" HasChildren="true"><Properties Name="dataType"><Value>x</Value>)"
          R"(</Properties></Elements><Elements Name="c"/></BrowseResponse></soap:Body></soap:Envelope>)",
      browse);
  ASSERT_EQ(browse.Elements.size(), 3u);
  EXPECT_EQ(browse.Elements[0]->Name, "a");
  EXPECT_TRUE(browse.Elements[0]->IsItem);
  EXPECT_EQ(browse.Elements[1]->Name, "b");
  EXPECT_TRUE(browse.Elements[1]->HasChildren);
  ASSERT_EQ(browse.Elements[1]->Properties.size(), 1u);
  // The Value element has no xsi:type, so its text x is read as a string Variant.
  EXPECT_EQ(browse.Elements[1]->Properties[0]->Value, Variant("x"));
  EXPECT_EQ(browse.Elements[2]->Name, "c");
  EXPECT_TRUE(browse.MoreElements);
  EXPECT_EQ(browse.ContinuationPoint, "cp");
  // No Errors elements in the reply gives an empty vector, not a list of null entries.
  EXPECT_TRUE(browse.Errors.empty());
}

TEST(XmlDaMessages, SchemaCheckRejectsAViolation) {
  // The schema helper must have loaded first; otherwise the false result below would prove nothing
  // about the violation.
  ASSERT_TRUE(XmlDaSchema::Instance().Problem().empty()) << XmlDaSchema::Instance().Problem();
  // A write item carrying ReqType, which the schema's ItemValue does not have.
  Write write;
  write.ReturnValuesOnReply = true;
  write.ItemList.push_back(Make<WriteRequestItemList>());
  write.ItemList[0]->Items.push_back(ReadItem("Static.Int", "1", "xsd:int"));
  EXPECT_FALSE(XmlDaSchema::Instance().ValidateBody(WriteRequestDocument(write, kNs)));
  // Clearing ReqType makes the writer drop the attribute. That is the only difference between the
  // two documents, so the verdict flips on it alone.
  write.ItemList[0]->Items[0]->ReqType.clear();
  EXPECT_TRUE(XmlDaSchema::Instance().ValidateBody(WriteRequestDocument(write, kNs)));
}

// One call of each kind against the demo server: the request and the raw reply are checked
// against the schema, then the call function's result.
class XmlDaCalls : public ::testing::Test {
 protected:
  // Skips when the environment turns the demo server off. Otherwise it starts or reuses the one
  // shared server and points fData at it. A failed start ends the test through ASSERT before any
  // call is made.
  void SetUp() override {
    if (varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set";
    ASSERT_TRUE(varo::test::EnsureDemoServer(XmlDaDemoServer::Shared()));
    fData.URL = XmlDaDemoServer::Shared().Url();
  }

  // Validates the request, posts it, validates the reply.
  void ExpectConformant(const TRemotable& request) {
    // If the schema did not load, every ValidateBody below would fail for that reason alone.
    ASSERT_TRUE(XmlDaSchema::Instance().Problem().empty()) << XmlDaSchema::Instance().Problem();
    std::string action;
    const std::string doc = WriteRequestDocument(request, kNs, &action);
    EXPECT_TRUE(XmlDaSchema::Instance().ValidateBody(doc)) << "request " << request.Class().Name();
    // The raw reply text is validated before any call function reads it. So a reply the readers
    // tolerate but the schema forbids still fails the test.
    THTTPNetPoster poster;
    poster.SetURL(fData.URL);
    std::string reply;
    // This really posts the request, so a state change it causes (a write, a cancel) has happened
    // before the test's own call runs.
    poster.PostData(action, doc, reply);
    EXPECT_TRUE(XmlDaSchema::Instance().ValidateBody(reply)) << "reply to " << request.Class().Name();
  }

  // Shared request options; errorText decides whether error texts are asked for. ReturnItemTime is
  // always on, so read replies carry timestamps.
  static std::unique_ptr<RequestOptions> Options(bool errorText) {
    auto o = Make<RequestOptions>();
    o->ReturnErrorText = errorText;
    o->ReturnItemTime = true;
    o->ClientRequestHandle = "7";
    o->LocaleID = "en";
    return o;
  }

  // The call settings every test hands to the Call functions; SetUp fills in only the URL.
  TVaroSOAPData fData;
};

TEST_F(XmlDaCalls, GetStatus) {
  GetStatus request;
  request.LocaleID = "en";
  request.ClientRequestHandle = "Client";
  ExpectConformant(request);
  // Taken before the call, in local time, because the reply time is compared in local time. The
  // tolerance below is 60/86400 of a day, about 0.000694 days, i.e. one minute either way.
  const TDateTime before = UtcToLocal(NowUtc());
  // The flags argument 0 asks for no special behaviour. The failure tests below show that with 0 a
  // transport failure invokes fData.Handle.
  auto reply = CallGetStatus(fData, request, 0);
  EXPECT_EQ(reply->GetStatusResult->ClientRequestHandle, "Client");
  EXPECT_EQ(reply->GetStatusResult->ServerState, serverState::running);
  // The server's clock is this machine's: the reply time lies around now, in local time.
  EXPECT_NEAR(reply->GetStatusResult->ReplyTime, before, 60.0 / 86400);
  // The server cannot have started after it answered.
  EXPECT_LE(reply->Status->StartTime, reply->GetStatusResult->ReplyTime);
  EXPECT_EQ(reply->Status->VendorInfo, "Varo XML-DA demo server");
  EXPECT_EQ(reply->Status->SupportedLocaleIDs, std::vector<std::string>{"en"});
  EXPECT_EQ(reply->Status->ProductVersion, "1.0.0");
}

// Browses the items under Static whose names contain a t, asking for two named properties with
// their values.
TEST_F(XmlDaCalls, Browse) {
  Browse request;
  request.ItemName = "Static";
  request.BrowseFilter = browseFilter::item;
  request.ElementNameFilter = "*t*";
  request.ReturnPropertyValues = true;
  request.PropertyNames = {"dataType", "accessRights"};
  ExpectConformant(request);
  auto reply = CallBrowse(fData, request);
  std::vector<std::string> names;
  // Each returned element must be an item and carry exactly the two requested properties, in the
  // order they were asked for.
  for (const auto& e : reply->Elements) {
    names.push_back(e->ItemName);
    EXPECT_TRUE(e->IsItem);
    ASSERT_EQ(e->Properties.size(), 2u);
    EXPECT_EQ(e->Properties[0]->Name, "dataType");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Static.Int", "Static.String", "Static.DateTime",
                                             "Static.IntArray", "Static.WriteOnly", "Static.Uncertain"}));
  EXPECT_EQ(reply->Elements[0]->Properties[0]->Value, Variant("xsd:int"));
  EXPECT_EQ(reply->Elements[0]->Properties[1]->Value, Variant("readWritable"));

  // Continuation points.
  Browse paged;
  // With no ItemName the browse starts at the top level. At most two elements come per reply, so
  // the first reply sets MoreElements and a continuation point. Sending that point back yields the
  // one remaining element, Load.
  paged.MaxElementsReturned = 2;
  auto first = CallBrowse(fData, paged);
  ASSERT_EQ(first->Elements.size(), 2u);
  EXPECT_TRUE(first->MoreElements);
  paged.ContinuationPoint = first->ContinuationPoint;
  // This posts the request with the continuation point once already. The CallBrowse that follows
  // reuses the same point and still gets the last element, so this server accepts a point more
  // than once.
  ExpectConformant(paged);
  auto second = CallBrowse(fData, paged);
  ASSERT_EQ(second->Elements.size(), 1u);
  EXPECT_EQ(second->Elements[0]->Name, "Load");
  EXPECT_FALSE(second->MoreElements);

  // An unknown start item gives no elements and exactly one error record, identified by its ID.
  Browse unknown;
  unknown.ItemName = "Nowhere";
  unknown.ReturnErrorText = true;
  auto failed = CallBrowse(fData, unknown);
  EXPECT_TRUE(failed->Elements.empty());
  ASSERT_EQ(failed->Errors.size(), 1u);
  EXPECT_EQ(failed->Errors[0]->ID, "E_UNKNOWNITEMNAME");
}

TEST_F(XmlDaCalls, GetProperties) {
  GetProperties request;
  // One known analog item and one unknown name. The reply keeps one property list per identifier,
  // in request order.
  for (const char* name : {"Static.Double", "Nope"}) {
    request.ItemIDs.push_back(Make<ItemIdentifier>());
    request.ItemIDs.back()->ItemName = name;
  }
  request.PropertyNames = {"euType", "euInfo", "lowEU", "highEU"};
  request.LocaleID = "en";
  request.ClientRequestHandle = "c";
  request.ReturnPropertyValues = true;
  ExpectConformant(request);
  auto reply = CallGetProperties(fData, request);
  ASSERT_EQ(reply->PropertyLists.size(), 2u);
  const auto& props = reply->PropertyLists[0]->Properties;
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0]->Value, Variant("analog"));
  // Each property and each list carries its own result code, while the reply's Errors list
  // collects the codes that occurred.
  EXPECT_EQ(props[1]->ResultID, "E_INVALIDPID");  // an analog item has no enumeration texts
  EXPECT_EQ(props[2]->Value, Variant(0.0));
  EXPECT_EQ(props[3]->Value, Variant(100.0));
  EXPECT_EQ(reply->PropertyLists[1]->ResultID, "E_UNKNOWNITEMNAME");
  ASSERT_FALSE(reply->Errors.empty());

  // Checked only for schema conformance in both directions: all properties of an array item, with
  // their values.
  GetProperties all;
  all.ItemIDs.push_back(Make<ItemIdentifier>());
  all.ItemIDs[0]->ItemName = "Static.IntArray";
  all.ReturnAllProperties = true;
  all.ReturnPropertyValues = true;
  ExpectConformant(all);
}

TEST_F(XmlDaCalls, ReadAndWrite) {
  Write write;
  write.Options = Options(true);
  write.ReturnValuesOnReply = true;
  write.ItemList.push_back(Make<WriteRequestItemList>());
  // Each item's name doubles as its client handle, so reply entries can be matched to requests.
  auto add = [&](const char* name, Variant value) {
    auto item = ReadItem(name, name);
    item->Value = std::move(value);
    write.ItemList[0]->Items.push_back(std::move(item));
  };
  // The characters <&> must be escaped in the XML. They coming back unchanged in the write reply
  // and in the later read shows both directions work.
  add("Static.String", Variant("written <&>"));
  add("Static.IntArray", Variant::Array(VT_I4, {Variant(int32_t{4}), Variant(int32_t{5})}));
  add("Static.ReadOnly", Variant(int32_t{1}));
  add("Static.WriteOnly", Variant(int32_t{3}));
  ExpectConformant(write);
  // Reply items keep request order: w[2] is the read-only item and w[3] the write-only one.
  // Although ReturnValuesOnReply is set, the write-only item gets no value back.
  auto written = CallWrite(fData, write);
  ASSERT_EQ(written->RItemList.size(), 1u);
  const auto& w = written->RItemList[0]->Items;
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0]->Value, Variant("written <&>"));
  EXPECT_EQ(w[2]->ResultID, "E_READONLY");
  EXPECT_EQ(w[3]->ResultID, "E_WRITEONLY");
  EXPECT_TRUE(w[3]->Value.isEmpty());

  // Runs after the write on the same shared server, so Static.String holds the text just written.
  Read read;
  read.Options = Options(true);
  read.ItemList.push_back(Make<ReadRequestItemList>());
  read.ItemList[0]->Items.push_back(ReadItem("Static.String", "s"));
  read.ItemList[0]->Items.push_back(ReadItem("Static.IntArray", "a"));
  // The requested type xsd:double makes the integer item come back as VT_R8.
  read.ItemList[0]->Items.push_back(ReadItem("Static.Int", "d", "xsd:double"));
  read.ItemList[0]->Items.push_back(ReadItem("Nope", "n"));
  read.ItemList[0]->Items.push_back(ReadItem("Static.Uncertain", "u"));
  ExpectConformant(read);
  auto reply = CallRead(fData, read);
  ASSERT_EQ(reply->RItemList.size(), 1u);
  const auto& r = reply->RItemList[0]->Items;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]->ClientItemHandle, "s");
  EXPECT_EQ(r[0]->Value, Variant("written <&>"));
  EXPECT_GT(r[0]->Timestamp, 0);
  // The quality is made even when the reply omits it. For a good item the record defaults to good.
  EXPECT_EQ(r[0]->Quality->QualityField, qualityBits::good);  // made although absent
  EXPECT_EQ(r[1]->Value, Variant::Array(VT_I4, {Variant(int32_t{4}), Variant(int32_t{5})}));
  EXPECT_EQ(r[2]->Value.type(), VT_R8);
  EXPECT_EQ(r[3]->ResultID, "E_UNKNOWNITEMNAME");
  EXPECT_EQ(r[3]->Quality->QualityField, qualityBits::bad);
  EXPECT_EQ(r[4]->Quality->QualityField, qualityBits::uncertainLastUsableValue);
  // Only the unknown name produces a top-level error record; the uncertain item shows up through
  // its quality alone. The error text is filled because Options(true) asked for texts.
  ASSERT_EQ(reply->Errors.size(), 1u);
  EXPECT_EQ(reply->Errors[0]->ID, "E_UNKNOWNITEMNAME");
  EXPECT_FALSE(reply->Errors[0]->Text.empty());
}

// A subscription's life cycle: subscribe to two items, poll, cancel, poll again to see the handle
// rejected, and cancel a second time to get a fault.
TEST_F(XmlDaCalls, SubscribePollAndCancel) {
  Subscribe subscribe;
  subscribe.Options = Options(false);
  subscribe.ReturnValuesOnReply = true;
  subscribe.SubscriptionPingRate = 11000;
  subscribe.ItemList.push_back(Make<SubscribeRequestItemList>());
  subscribe.ItemList[0]->RequestedSamplingRate = 100;
  for (const char* name : {"Dynamic.Counter", "Static.Int"}) {
    auto item = Make<SubscribeRequestItem>();
    item->ItemName = name;
    item->ClientItemHandle = name;
    subscribe.ItemList[0]->Items.push_back(std::move(item));
  }
  ExpectConformant(subscribe);
  auto subscribed = CallSubscribe(fData, subscribe);
  ASSERT_FALSE(subscribed->ServerSubHandle.empty());
  ASSERT_EQ(subscribed->RItemList.size(), 1u);
  ASSERT_EQ(subscribed->RItemList[0]->Items.size(), 2u);
  // Each item in the subscribe reply wraps an ItemValue record. The first belongs to the first
  // requested item.
  EXPECT_EQ(subscribed->RItemList[0]->Items[0]->ItemValue->ClientItemHandle, "Dynamic.Counter");

  // Held until HoldTime, then the counter has changed.
  SubscriptionPolledRefresh poll;
  // A fresh options record with only ReturnItemTime set.
  poll.Options = Make<RequestOptions>();
  poll.Options->ReturnItemTime = true;
  poll.ServerSubHandles = {subscribed->ServerSubHandle};
  // HoldTime is an absolute local time, 0.3 seconds ahead expressed in days (0.3/86400). The
  // call's last argument is a time limit; the stalled-server test shows 500 running out.
  poll.HoldTime = UtcToLocal(NowUtc()) + 0.3 / 86400;
  poll.WaitTime = 2000;
  // This post is a full poll as well and also waits for the hold time.
  ExpectConformant(poll);
  auto polled = CallSubscriptionPolledRefresh(fData, poll, 10000);
  EXPECT_TRUE(polled->InvalidServerSubHandles.empty());
  ASSERT_EQ(polled->RItemList.size(), 1u);
  ASSERT_FALSE(polled->RItemList[0]->Items.empty());
  EXPECT_EQ(polled->RItemList[0]->Items[0]->ClientItemHandle, "Dynamic.Counter");

  SubscriptionCancel cancel;
  cancel.ServerSubHandle = subscribed->ServerSubHandle;
  ExpectConformant(cancel);  // cancels it
  // With hold and wait set to zero the server answers at once.
  poll.HoldTime = 0;
  poll.WaitTime = 0;
  auto after = CallSubscriptionPolledRefresh(fData, poll, 0);
  // A cancelled handle is reported in InvalidServerSubHandles instead of making the poll fail.
  EXPECT_EQ(after->InvalidServerSubHandles, std::vector<std::string>{subscribed->ServerSubHandle});
  // Cancelling again is a SOAP fault.
  EXPECT_THROW(CallSubscriptionCancel(fData, cancel), EVaroSOAPConnect);
}

TEST(XmlDaCallFailures, TransportFailureTellsTheHandleUnlessAskedNotTo) {
  // A private server rather than the shared one, because it is stopped so that its URL refuses
  // connections.
  XmlDaDemoServer server;
  if (varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set";
  ASSERT_TRUE(varo::test::EnsureDemoServer(server));
  const std::string url = server.Url();
  server.Stop();
  // Flags 0 makes a transport failure invoke data.Handle once before the exception.
  // kNoShutdownNotify suppresses that invocation, so told stays 0.
  for (const int flags : {0, kNoShutdownNotify}) {
    TVaroSOAPData data;
    data.URL = url;
    int told = 0;
    data.Handle = [&] { ++told; };
    GetStatus request;
    EXPECT_THROW(CallGetStatus(data, request, flags), EVaroSOAPConnect);
    EXPECT_EQ(told, flags == 0 ? 1 : 0);
  }
}

TEST(XmlDaCallFailures, StalledServerAndCancelledCall) {
  // A server that takes the request but never answers, so only the call's own time limit can end
  // it.
  XmlDaDemoServer server(varo::test::XmlDaDemoServerOptions{.stall = true});
  if (varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set";
  ASSERT_TRUE(varo::test::EnsureDemoServer(server));
  TVaroSOAPData data;
  data.URL = server.Url();
  int told = 0;
  data.Handle = [&] { ++told; };
  SubscriptionPolledRefresh poll;
  poll.ServerSubHandles = {"h"};
  try {
    // The 500 limit runs out. The exception text mentions the time-out, and the failure counts as
    // a server failure that invokes Handle once.
    CallSubscriptionPolledRefresh(data, poll, 500);
    FAIL() << "no time-out";
  } catch (const EVaroSOAPConnect& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_EQ(told, 1);
  // A cancelled transfer is not a server failure.
  std::atomic<bool> cancel{true};
  // Cancel is true before the call starts. The call throws without waiting for the 30000 limit,
  // and Handle is not invoked again.
  data.Cancel = &cancel;
  EXPECT_THROW(CallSubscriptionPolledRefresh(data, poll, 30000), EVaroSOAPConnect);
  EXPECT_EQ(told, 1);
}

TEST(XmlDaCallFailures, ReplyThatIsNoEnvelope) {
  TVaroSOAPData data;
  GetStatusResponse reply;
  // An HTML page in place of an envelope raises a convert error, not a crash or an empty reply.
  EXPECT_THROW(ReadResponseDocument("<html><body>proxy error</body></html>", reply), EVaroSOAPConvertError);
  // The parse lock is free again.
  std::unique_lock<std::mutex> lock(SOAPParseLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace varo::xmlda
