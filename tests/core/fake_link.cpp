// SPDX-License-Identifier: MPL-2.0
#include "fake_link.h"

#include <algorithm>

#include "core/link_registry.h"
#include "core/varo_da.h"
#include "platform/strings.h"

namespace varo::core::fake {

namespace {

// This code is set as an item LastError, a property StatusCode and an update Error whenever an
// item id is not among the server's variables.
constexpr int64_t kUnknownItem = 0xC0040007;  // OPC_E_UNKNOWNITEMID

// gServer is the server each new fake connection attaches to. SetFakeServer and CurrentFakeServer
// access it only under gServerLock.
std::mutex gServerLock;
std::shared_ptr<FakeServer> gServer;

// An empty id gives no segments, so Moveto on an entry with an empty id goes to the root, because
// Go accepts an empty path.
std::vector<std::string> SplitPath(const std::string& id) {
  if (id.empty()) return {};
  return Split(id, '.');
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FakeServer

FakeServer::FakeServer() : linkThread_([this] { LinkLoop(); }) {}

// The feeders are stopped first because they post through port_ under lock_. linkStop_ is set
// under linkLock_ so LinkLoop cannot miss the wake-up. LinkLoop still runs every queued task
// before it returns and the thread is joined.
FakeServer::~FakeServer() {
  StopFeeders();
  {
    std::lock_guard<std::mutex> g(linkLock_);
    linkStop_ = true;
    linkWake_.notify_all();
  }
  linkThread_.join();
}

// The canonical datatype is taken from the value's own type. An existing entry with the same id is
// replaced as a whole.
void FakeServer::AddVariable(const std::string& itemId, Variant value, int32_t accessRights) {
  std::lock_guard<std::mutex> g(lock_);
  FakeVariable v;
  v.CanonicalDatatype = value.type();
  v.Value = std::move(value);
  v.AccessRights = accessRights;
  vars_[itemId] = std::move(v);
}

// The entry is copied out under the lock, so the caller works on a snapshot that later SetVariable
// calls do not change.
bool FakeServer::FindVariable(const std::string& itemId, FakeVariable& out) const {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = vars_.find(itemId);
  if (it == vars_.end()) return false;
  out = it->second;
  return true;
}

// For an unknown id, operator[] creates an entry in which only Value is set and the other fields
// keep their defaults.
void FakeServer::SetVariable(const std::string& itemId, const Variant& value) {
  std::lock_guard<std::mutex> g(lock_);
  vars_[itemId].Value = value;
}

std::vector<std::string> FakeServer::VariableIds() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, v] : vars_) ids.push_back(id);
  return ids;
}

std::vector<std::string> FakeServer::Calls() const {
  std::lock_guard<std::mutex> g(lock_);
  return calls_;
}

bool FakeServer::Called(const std::string& call) const {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void FakeServer::Record(const std::string& call) {
  std::lock_guard<std::mutex> g(lock_);
  calls_.push_back(call);
}

std::map<std::string, std::string> FakeServer::Options() const {
  std::lock_guard<std::mutex> g(lock_);
  return options_;
}

void FakeServer::SetOptionSeen(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(lock_);
  options_[name] = value;
}

void FakeServer::SetPort(std::shared_ptr<TVaroMsgPort> port) {
  std::lock_guard<std::mutex> g(lock_);
  port_ = std::move(port);
}

std::shared_ptr<TVaroMsgPort> FakeServer::Port() const {
  std::lock_guard<std::mutex> g(lock_);
  return port_;
}

// live_ maps an item's client handle to its group's client handle. Feeders post only for entries
// here, and a repeated handle moves to the new group.
void FakeServer::AddLive(uint32_t itemHandle, int32_t groupHandle) {
  std::lock_guard<std::mutex> g(lock_);
  live_[itemHandle] = groupHandle;
}

void FakeServer::RemoveLive(uint32_t itemHandle) {
  std::lock_guard<std::mutex> g(lock_);
  live_.erase(itemHandle);
}

// Drops every item of one group; erase returns the next iterator, so the walk stays valid while
// removing.
void FakeServer::RemoveLiveGroup(int32_t groupHandle) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = live_.begin(); it != live_.end();)
    it = it->second == groupHandle ? live_.erase(it) : std::next(it);
}

size_t FakeServer::LiveCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return live_.size();
}

// Tasks run one at a time in the order they were queued, all on the single link thread.
void FakeServer::RunOnLinkThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(linkLock_);
  linkQueue_.push_back(std::move(fn));
  linkWake_.notify_all();
}

// Returns only when the queue is empty and no task is running. LinkLoop notifies after each task
// so that this wait is rechecked.
void FakeServer::WaitLinkIdle() {
  std::unique_lock<std::mutex> g(linkLock_);
  linkWake_.wait(g, [&] { return linkQueue_.empty() && !linkBusy_; });
}

// The lock is released while a task runs, so a task may queue further tasks and waiters can run.
// The loop returns only once stop is set and the queue is empty, so no queued post is dropped.
void FakeServer::LinkLoop() {
  std::unique_lock<std::mutex> g(linkLock_);
  for (;;) {
    linkWake_.wait(g, [&] { return linkStop_ || !linkQueue_.empty(); });
    if (linkQueue_.empty()) return;  // stopping with nothing left
    auto fn = std::move(linkQueue_.front());
    linkQueue_.pop_front();
    linkBusy_ = true;
    g.unlock();
    fn();
    // The task and its captures are destroyed before linkBusy_ clears, so whatever they held is
    // already released when WaitLinkIdle returns.
    fn = nullptr;
    g.lock();
    linkBusy_ = false;
    linkWake_.notify_all();
  }
}

// If no port is set, because the client is not connected, the message is simply not posted.
void FakeServer::PostShutdown(int64_t reason) {
  RunOnLinkThread([this, reason] {
    if (auto port = Port()) port->PostMsg(msgServerShutdown, nullptr, reason);
  });
}

void FakeServer::PostLog(int32_t severity, const std::string& text) {
  RunOnLinkThread([this, severity, text] {
    if (auto port = Port()) port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(severity, 1u, text), 1);
  });
}

// The updates are held through a shared_ptr, so copies of the std::function task share one vector;
// the task moves it out when it runs.
void FakeServer::PostDataChange(int32_t groupHandle, std::vector<TVaroItemUpdate> updates) {
  auto shared = std::make_shared<std::vector<TVaroItemUpdate>>(std::move(updates));
  RunOnLinkThread([this, groupHandle, shared] {
    auto msg = std::make_unique<TVaroItemUpdates>();
    msg->Updates = std::move(*shared);
    if (auto port = Port()) port->PostMsg(msgDataChange, std::move(msg), groupHandle);
  });
}

// feedStop_ is cleared first, so feeders can start again after StopFeeders.
void FakeServer::StartFeeders(int threads, size_t batchSize) {
  feedStop_ = false;
  for (int i = 0; i < threads; ++i) feeders_.emplace_back([this, batchSize] { FeedLoop(batchSize); });
}

// After joining, the list is cleared, so a second call, such as the destructor's, finds nothing to
// join.
void FakeServer::StopFeeders() {
  feedStop_ = true;
  for (auto& t : feeders_) t.join();
  feeders_.clear();
}

// Each round, under lock_, picks the group of the live item at position round modulo size. It then
// batches up to batchSize items of that group in handle order, counting each one in fed_. Example:
// with live_ {1:G0, 2:G0, 3:G1}, round 2 posts only handle 3 for G1, and round 0 posts handles 1
// and 2 for G0. Posting while still holding lock_ keeps an item's post order equal to its
// LastValue order across both feeders.
void FakeServer::FeedLoop(size_t batchSize) {
  size_t round = 0;
  while (!feedStop_) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (port_ && !live_.empty()) {
        // One batch for the group of the round's first live item.
        auto start = live_.begin();
        std::advance(start, static_cast<long>(round % live_.size()));
        const int32_t group = start->second;
        auto msg = std::make_unique<TVaroItemUpdates>();
        for (auto it = live_.begin(); it != live_.end() && msg->Updates.size() < batchSize; ++it) {
          if (it->second != group) continue;
          FedItem& f = fed_[it->first];
          ++f.Count;
          ++f.LastValue;
          ++fedTotal_;
          TVaroItemUpdate u;
          u.ItemHandle = it->first;
          u.Value = Variant(f.LastValue);
          u.Quality = 0xC0;
          u.TimeStamp = 46000.0;
          msg->Updates.push_back(std::move(u));
        }
        port_->PostMsg(msgDataChange, std::move(msg), group);
      }
    }
    ++round;
    std::this_thread::yield();
  }
}

// Returns a copy, so the caller can read it while feeders keep running.
std::map<uint32_t, FedItem> FakeServer::Fed() const {
  std::lock_guard<std::mutex> g(lock_);
  return fed_;
}

int64_t FakeServer::FedTotal() const {
  std::lock_guard<std::mutex> g(lock_);
  return fedTotal_;
}

void SetFakeServer(std::shared_ptr<FakeServer> server) {
  std::lock_guard<std::mutex> g(gServerLock);
  gServer = std::move(server);
}

std::shared_ptr<FakeServer> CurrentFakeServer() {
  std::lock_guard<std::mutex> g(gServerLock);
  return gServer;
}

// ---------------------------------------------------------------------------------------
// Link objects

namespace {

// Browses the server's dotted variable ids as a tree. path_ holds the current position as a list
// of segments.
class FakeBrowser : public TVaroIntfComponent, public IVaroBrowser {
 public:
  FakeBrowser(TVaroComponent* owner, std::shared_ptr<FakeServer> server)
      : TVaroIntfComponent(owner), server_(std::move(server)) {
    server_->Record("CreateBrowser");
  }
  int32_t GetOrganization() override { return 1; }
  // The folder's Name is used as the next segment, or its item name when Name is empty. Go refuses
  // the move if no variable lies below the result.
  bool MoveDown(const TVaroBrowseItem& Folder) override {
    std::vector<std::string> path = path_;
    path.push_back(Folder.Name.empty() ? Folder.ItemName() : Folder.Name);
    return Go(path);
  }
  bool Moveto(const TVaroBrowseItem& Folder) override { return Go(SplitPath(Folder.ItemId())); }
  bool MovetoRoot() override {
    path_.clear();
    return true;
  }
  // Returns false at the root and leaves the position unchanged.
  bool Moveup() override {
    if (path_.empty()) return false;
    path_.pop_back();
    return true;
  }
  // current_ is rebuilt on every call, so the returned pointer sees the next call's result. Its
  // Name is the last segment and its item name is the whole dotted path.
  TVaroBrowseItem* GetCurrentPosition() override {
    current_ = TVaroBrowseItem();
    current_.Name = path_.empty() ? "" : path_.back();
    current_.SetItemName(Join(path_, "."));
    return &current_;
  }
  void GetCurrentPath(const std::string& Delimiter, std::string& Path) override {
    Path = Join(path_, Delimiter);
  }
  void SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                 const std::string& Filter) override {
    folderType_ = FolderType;
    access_ = AccessRights;
    dataType_ = DataType;
    filter_ = Filter;
  }
  // Only ids strictly deeper than the current path count. Flat mode adds each one as a leaf named
  // by its last segment, at any depth. Otherwise each distinct next segment is added once, as a
  // leaf if the id ends there. Example: at Plant, with ids Plant.Tank1.Level and Plant.Name, the
  // result is folder Tank1 (id Plant.Tank1) and leaf Name.
  bool Browse(bool Flat) override {
    if (!list_) throw EOPCBrowserException("first call method SetBrowseList");
    list_->Clear();
    std::map<std::string, bool> seen;
    for (const auto& id : server_->VariableIds()) {
      const auto parts = SplitPath(id);
      if (parts.size() <= path_.size() || !std::equal(path_.begin(), path_.end(), parts.begin())) continue;
      const bool leaf = parts.size() == path_.size() + 1;
      if (Flat) {
        Add(id, parts.back(), true);
        continue;
      }
      const std::string& name = parts[path_.size()];
      if (seen.count(name)) continue;
      seen[name] = true;
      std::vector<std::string> sub(parts.begin(), parts.begin() + static_cast<long>(path_.size()) + 1);
      Add(Join(sub, "."), name, leaf);
    }
    return true;
  }
  void SetBrowseList(TVaroBrowseItems* BrowseList) override { list_ = BrowseList; }

 private:
  // Bit value 2 of folderType_ admits leaves and bit value 1 admits folders; the default of 3
  // admits both. The filter is a plain substring of the name. A nonzero access_ keeps only leaves
  // whose rights include every requested bit.
  void Add(const std::string& id, const std::string& name, bool leaf) {
    if (leaf && !(folderType_ & 2)) return;
    if (!leaf && !(folderType_ & 1)) return;
    if (!filter_.empty() && name.find(filter_) == std::string::npos) return;
    FakeVariable v;
    if (leaf && server_->FindVariable(id, v) && access_ != 0 && (v.AccessRights & access_) != access_) return;
    TVaroBrowseItem& e = list_->Add();
    e.Name = name;
    e.SetItemName(id);
    e.IsItem = leaf;
    e.IsFolder = !leaf;
    e.HasChilds = !leaf;
  }
  // A non-empty path is valid only if some id starts with the path followed by a dot. A path
  // naming a variable itself is therefore refused, and on refusal path_ stays unchanged.
  bool Go(const std::vector<std::string>& path) {
    if (!path.empty()) {
      const std::string prefix = Join(path, ".") + ".";
      bool found = false;
      for (const auto& id : server_->VariableIds())
        if (StartsWith(id, prefix)) found = true;
      if (!found) return false;
    }
    path_ = path;
    return true;
  }

  std::shared_ptr<FakeServer> server_;
  std::vector<std::string> path_;
  TVaroBrowseItem current_;
  TVaroBrowseItems* list_ = nullptr;
  int32_t folderType_ = 3, access_ = 0, dataType_ = 0;
  std::string filter_;
};

class FakeConnection : public TVaroIntfComponent, public IVaroDAConnection {
 public:
  FakeConnection(TVaroComponent* owner, tVaroConnectionType type, std::shared_ptr<FakeServer> server)
      : TVaroIntfComponent(owner), type_(type), server_(std::move(server)) {}
  ~FakeConnection() override { server_->Record("ConnectionFreed"); }

  const std::shared_ptr<FakeServer>& Server() const { return server_; }

  // A set FailConnect throws before the port is set, so a failed connect leaves nothing posting to
  // the client.
  void Connect(const std::string& ClientName, const std::string& Server, const std::string&,
               const TVaroStrings&, int32_t) override {
    server_->Record("Connect " + Server);
    server_->Record("ClientName " + ClientName);
    if (!server_->FailConnect.empty()) throw EOPCServerException(server_->FailConnect);
    server_->SetPort(GetHandler());
  }
  // The port is cleared before FailDisconnect can throw, so even a failed disconnect stops further
  // posts.
  void Disconnect() override {
    server_->Record("Disconnect");
    server_->SetPort(nullptr);
    if (!server_->FailDisconnect.empty()) throw EOPCServerException(server_->FailDisconnect);
  }
  int32_t GetLocaleId() override { return locale_; }
  // Every option is recorded, but only LOGLEVEL and USESYNC are reported as accepted.
  bool SetOption(const std::string& Option, const std::string& Value) override {
    server_->SetOptionSeen(Option, Value);
    return Option == "LOGLEVEL" || Option == "USESYNC";
  }
  void SetLocaleId(int32_t Value) override { locale_ = Value; }
  int32_t ServerType() override { return type_ == coUA ? 5 : type_ == coXML ? 4 : 3; }
  TVaroIntfComponent* GetObject() override { return this; }
  tVaroConnectionType Connectiontype() override { return type_; }
  bool SetClientName(const std::string& ClientName) override {
    server_->Record("SetClientName " + ClientName);
    return true;
  }
  bool DoTimer() override {
    ++server_->TimerCalls;
    return server_->TimerResult.load();
  }
  std::string GetErrorString(uint32_t Errorcode) override { return Format("server error %u", Errorcode); }
  std::string ErrorIDToString(uint32_t Errorcode) override {
    if (Errorcode == 0xE0000001u) return "  ";  // a blank text: the caller falls back
    return Format("fake error 0x%08X", Errorcode);
  }
  // For an unknown id, Exception chooses between throwing and adding one property with id 0 and
  // status kUnknownItem. In the second case the result becomes false and the other items still
  // run. An empty PropIds returns all four rows; otherwise rows are matched by the decimal text of
  // their id, so {"2", "101"} yields the value and the description. Values are filled in only when
  // Values is true.
  bool QueryAvailableProperties(std::vector<TVaroPropertyQuery>& ItemIds, const TVaroStrings& PropIds,
                                bool Values, bool Exception) override {
    server_->Record(
        Format("QueryAvailableProperties %zu %zu %d", ItemIds.size(), PropIds.size(), Values ? 1 : 0));
    bool ok = true;
    for (auto& q : ItemIds) {
      FakeVariable v;
      if (!server_->FindVariable(q.ItemId, v)) {
        if (Exception) throw EOPCItemException("unknown item " + q.ItemId);
        TVaroItemProperty& p = q.Props->Add();
        p.Id = 0;
        p.StatusCode = kUnknownItem;
        ok = false;
        continue;
      }
      struct Row {
        int32_t id;
        const char* desc;
        int32_t vt;
        Variant value;
      };
      const Row rows[] = {{1, "Item Canonical DataType", VT_I2, Variant(int16_t(v.CanonicalDatatype))},
                          {2, "Item Value", v.CanonicalDatatype, v.Value},
                          {5, "Item Access Rights", VT_I4, Variant(v.AccessRights)},
                          {101, "Item Description", VT_BSTR, Variant("fake " + q.ItemId)}};
      for (const auto& r : rows) {
        if (!PropIds.empty() && std::find(PropIds.begin(), PropIds.end(), IntToStr(r.id)) == PropIds.end())
          continue;
        TVaroItemProperty& p = q.Props->Add();
        p.Id = r.id;
        p.Description = r.desc;
        p.Datatype = r.vt;
        if (Values) p.Value = r.value;
      }
    }
    return ok;
  }
  std::string LookupItemId(const std::string& ItemId, int32_t PropId) override {
    return ItemId + "#" + IntToStr(PropId);
  }
  void GetServerInfo(TServerStateRecord& dState, int32_t) override {
    dState.ServerState = 1;
    dState.BandWidth = 42;
    dState.VendorInfo = "fake";
  }
  std::shared_ptr<IVaroBrowser> CreateBrowser() override {
    return std::make_shared<FakeBrowser>(Owner(), server_);
  }

 private:
  tVaroConnectionType type_;
  std::shared_ptr<FakeServer> server_;
  int32_t locale_ = 0;
};

// Item and group handles come from one counter per group. clientHandle_ is the group's key in the
// server's live_ map and the parameter of its data posts.
class FakeGroup : public TVaroIntfComponent, public IVaroGroup {
 public:
  FakeGroup(TVaroComponent* owner, std::shared_ptr<FakeServer> server)
      : TVaroIntfComponent(owner), server_(std::move(server)) {}
  // Dropping the group removes its items from live_, so feeders stop posting for them.
  ~FakeGroup() override { server_->RemoveLiveGroup(clientHandle_); }

  void RemoveGroup(bool Shutdown, int32_t& ServerHandle) override {
    server_->Record("RemoveGroup " + name_ + (Shutdown ? " shutdown" : ""));
    server_->RemoveLiveGroup(clientHandle_);
    ServerHandle = -1;
  }
  void SetName(const std::string& Name) override {
    server_->Record("SetName " + Name);
    name_ = Name;
  }
  void GetState(TVaroGroupStateRec& State) override {
    State.ServerHandle = serverHandle_;
    State.GroupState = 1;
  }
  // A set FailActivate throws only when activating. The granted rate is raised to at least
  // MinUpdateRate: for example, a request of 250 with a minimum of 1000 returns 1000.
  void SetState(int32_t& UpdateRate, bool Active, int32_t, float DeadBand, int32_t, int32_t ClientHandle,
                int32_t, int32_t) override {
    server_->Record(Format("SetState %s rate=%d active=%d deadband=%s handle=%d", name_.c_str(), UpdateRate,
                           Active ? 1 : 0, FloatToStr(DeadBand).c_str(), ClientHandle));
    if (Active && !server_->FailActivate.empty()) throw EOPCException(server_->FailActivate);
    UpdateRate = std::max(UpdateRate, server_->MinUpdateRate);
  }
  // Each item's error comes from WriteErrors, or 0 when there is none. Only items that did not
  // fail are stored, and a single failure makes the result false.
  bool SyncWrite(TVaroItemList& ItemList) override {
    server_->Record(Format("SyncWrite %zu", ItemList.Count()));
    bool ok = true;
    for (TVaroItem* item : ItemList) {
      const auto it = server_->WriteErrors.find(item->ItemID);
      item->LastError = it == server_->WriteErrors.end() ? 0 : it->second;
      if (VaroFailed(item->LastError))
        ok = false;
      else
        server_->SetVariable(item->ItemID, item->WantValue);
    }
    return ok;
  }
  // Always returns true. Per-item errors and the failed count reach the client later in
  // msgWriteComplete. The values are stored on the link thread before that message is posted.
  bool AsyncWrite(TVaroItemList& ItemList) override {
    server_->Record(Format("AsyncWrite %zu", ItemList.Count()));
    auto updates = std::make_shared<std::vector<TVaroItemUpdate>>();
    auto writes = std::make_shared<std::vector<std::pair<std::string, Variant>>>();
    int64_t failed = 0;
    for (TVaroItem* item : ItemList) {
      const auto it = server_->WriteErrors.find(item->ItemID);
      TVaroItemUpdate u;
      u.ItemHandle = item->ClientHandle;
      u.Fields = TVaroItemUpdate::kError;
      u.Error = it == server_->WriteErrors.end() ? 0 : it->second;
      if (VaroFailed(u.Error))
        ++failed;
      else
        writes->emplace_back(item->ItemID, item->WantValue);
      updates->push_back(std::move(u));
    }
    // The link thread belongs to the server, which joins it before it goes; its tasks must not
    // own the server, or the last reference could end on that thread, which cannot join itself.
    FakeServer* server = server_.get();
    server_->RunOnLinkThread([server, updates, writes, failed] {
      for (const auto& [id, v] : *writes) server->SetVariable(id, v);
      auto msg = std::make_unique<TVaroItemUpdates>();
      msg->Updates = std::move(*updates);
      if (auto port = server->Port()) port->PostMsg(msgWriteComplete, std::move(msg), failed);
    });
    return true;
  }
  bool AsyncRead(TVaroItemList& ItemList) override {
    server_->Record(Format("AsyncRead %zu", ItemList.Count()));
    std::vector<std::pair<uint32_t, std::string>> items;
    for (TVaroItem* item : ItemList) items.emplace_back(item->ClientHandle, item->ItemID);
    PostValues(std::move(items));
    return true;
  }
  // Only known ids get a value; unknown items are left as they were.
  bool SyncRead(TVaroItemList& ItemList, bool FromCache) override {
    server_->Record(Format("SyncRead %zu %d", ItemList.Count(), FromCache ? 1 : 0));
    for (TVaroItem* item : ItemList) {
      FakeVariable v;
      if (server_->FindVariable(item->ItemID, v)) item->SetDataChange(v.Value, 0xC0, 46000.5);
    }
    return true;
  }
  // Every item receives EU type 1 with the range 0 to 100.
  bool GetEUInfos(TVaroItemList& ItemList) override {
    server_->Record(Format("GetEUInfos %zu", ItemList.Count()));
    for (TVaroItem* item : ItemList) {
      item->EUType = 1;
      item->EUInfo = Variant::Array(VT_R8, {Variant(0.0), Variant(100.0)});
    }
    return true;
  }
  void CancelLastAsyncCall() override { server_->Record("CancelLastAsyncCall"); }
  void Refresh(int32_t MaxAge) override { server_->Record(Format("Refresh %d", MaxAge)); }
  // Unknown ids get kUnknownItem, and a set entry in AddErrors overrides success. With Add false
  // the items are only checked: they get rights and type but no server handle and do not become
  // live.
  bool AddItems(TVaroItemList& ItemList, bool Add) override {
    server_->Record(Format("AddItems %zu %d", ItemList.Count(), Add ? 1 : 0));
    bool ok = true;
    for (TVaroItem* item : ItemList) {
      FakeVariable v;
      if (!server_->FindVariable(item->ItemID, v)) {
        item->LastError = kUnknownItem;
        ok = false;
        continue;
      }
      const auto it = server_->AddErrors.find(item->ItemID);
      item->LastError = it == server_->AddErrors.end() ? 0 : it->second;
      if (VaroFailed(item->LastError)) {
        ok = false;
        continue;
      }
      item->AccessRights = v.AccessRights;
      item->CanonicalDatatype = v.CanonicalDatatype;
      if (!Add) continue;
      item->ServerHandle = static_cast<int32_t>(++nextHandle_);
      server_->AddLive(item->ClientHandle, clientHandle_);
    }
    return ok;
  }
  bool RemoveItems(bool Shutdown, TVaroItemList& ItemList) override {
    server_->Record(Format("RemoveItems %zu%s", ItemList.Count(), Shutdown ? " shutdown" : ""));
    for (TVaroItem* item : ItemList) {
      server_->RemoveLive(item->ClientHandle);
      item->ServerHandle = -1;
    }
    return true;
  }
  bool ActivateItems(TVaroItemList& ItemList, bool Active) override {
    server_->Record(Format("ActivateItems %zu %d", ItemList.Count(), Active ? 1 : 0));
    return true;
  }
  bool SetDatatypes(TVaroItemList& ItemList) override {
    server_->Record(Format("SetDatatypes %zu", ItemList.Count()));
    return true;
  }
  TVaroIntfComponent* GetObject() override { return this; }
  // FailAddGroup throws before any state changes. Otherwise the name and client handle are kept
  // for later records, live items and posts.
  void AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle, bool Active, float,
                int32_t, int32_t, int32_t& UpdateRate, bool, int32_t, int32_t) override {
    server_->Record(Format("AddGroup %s active=%d", Name.c_str(), Active ? 1 : 0));
    if (!server_->FailAddGroup.empty()) throw EOPCGroupException(server_->FailAddGroup);
    name_ = Name;
    clientHandle_ = ClientHandle;
    serverHandle_ = static_cast<int32_t>(++nextHandle_);
    ServerHandle = serverHandle_;
    UpdateRate = std::max(UpdateRate, server_->MinUpdateRate);
  }

 private:
  // Values are looked up when the task runs, not when it is queued. An id missing at that moment
  // becomes an error-only update.
  void PostValues(std::vector<std::pair<uint32_t, std::string>> items) {
    // The link thread belongs to the server, which joins it before it goes; its tasks must not
    // own the server, or the last reference could end on that thread, which cannot join itself.
    FakeServer* server = server_.get();
    const int32_t group = clientHandle_;
    auto shared = std::make_shared<decltype(items)>(std::move(items));
    server_->RunOnLinkThread([server, group, shared] {
      auto msg = std::make_unique<TVaroItemUpdates>();
      for (const auto& [handle, id] : *shared) {
        FakeVariable v;
        TVaroItemUpdate u;
        u.ItemHandle = handle;
        if (server->FindVariable(id, v)) {
          u.Value = v.Value;
          u.Quality = 0xC0;
          u.TimeStamp = 46000.25;
        } else {
          u.Fields = TVaroItemUpdate::kError;
          u.Error = kUnknownItem;
        }
        msg->Updates.push_back(std::move(u));
      }
      if (auto port = server->Port()) port->PostMsg(msgDataChange, std::move(msg), group);
    });
  }

  std::shared_ptr<FakeServer> server_;
  std::string name_;
  int32_t clientHandle_ = -1;
  int32_t serverHandle_ = -1;
  uint32_t nextHandle_ = 0;
};

class FakeServerBrowser : public IVaroServerBrowser {
 public:
  explicit FakeServerBrowser(tVaroConnectionType type) : type_(type) {}
  // On XML this throws. Otherwise it reports one entry for each requested kind, and the UA
  // endpoint is built from Computer.
  void Execute(tVaroServerSet Servertype, const std::string& Computer, const std::string&, int32_t,
               const tVaroAddServerEvent& AddServerEvent) override {
    if (type_ == coXML) throw EOPCException("Not implemented yet");
    if (Servertype & ServerKind(svr_UA))
      AddServerEvent("Fake UA", "opc.tcp://" + Computer + ":4840", "", ServerKind(svr_UA));
    if (Servertype & ServerKind(svr_DA20))
      AddServerEvent("Fake DA", "Fake.DA.1", "{00000000-0000-0000-0000-000000000001}", ServerKind(svr_DA20));
  }

 private:
  tVaroConnectionType type_;
};

}  // namespace

// Group creation requires the connection to be a FakeConnection and shares its owner and server.
// Only COM names get a class id.
TIFRegisterClass FakeLinkEntry(tVaroConnectionType type) {
  TIFRegisterClass e;
  e.Connectiontype = type;
  e.IFCreatedOPCServerBrowser = [type] { return std::make_shared<FakeServerBrowser>(type); };
  e.IFCreatedOPCGroup = [](const std::shared_ptr<IVaroConnection>& conn) -> std::shared_ptr<IVaroGroup> {
    auto* fc = dynamic_cast<FakeConnection*>(conn->GetObject());
    if (!fc) throw EOPCException("not a fake connection");
    return std::make_shared<FakeGroup>(fc->Owner(), fc->Server());
  };
  e.IFCreatedOPCBrowser = [](const std::shared_ptr<IVaroConnection>& conn) -> std::shared_ptr<IVaroBrowser> {
    auto da = std::dynamic_pointer_cast<IVaroDAConnection>(conn);
    return da ? da->CreateBrowser() : nullptr;
  };
  e.IFGetServerNames = [type](const std::string& name, std::string& caption, std::string& clsId) {
    caption = name;
    clsId = type == coCOM ? "{CLSID-" + name + "}" : "";
  };
  // The server is taken from CurrentFakeServer when the connection is created. SetFakeServer must
  // therefore run before connecting, and later changes do not reach existing connections.
  e.IFCreatezUDUZAServer = [type](TVaroComponent* owner, bool) -> std::shared_ptr<IVaroDAConnection> {
    auto server = CurrentFakeServer();
    if (!server) throw EOPCException("no fake server");
    return std::make_shared<FakeConnection>(owner, type, server);
  };
  return e;
}

// Registers the same fake entry for COM, XML and UA.
void RegisterFakeLinks() {
  for (auto type : {coCOM, coXML, coUA}) RegisterConnectionType(FakeLinkEntry(type));
}

}  // namespace varo::core::fake
