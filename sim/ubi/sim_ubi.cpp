/*
 * Simulates UBI flash partitions behind control, device and volume nodes that the program opens,
 * controls and writes like the real ones. A request is copied, may be replaced by an injected
 * fault, and otherwise changes the one shared Model; changed volumes are written to files under
 * the board root and the call is logged as an event. The Model's mutex guards all of that state,
 * and the helpers expect their caller to hold it. Starting loads the stored volumes or builds the
 * factory layout before the nodes are registered. Attachments, open counts, events and faults do
 * not survive a start.
 */
#include "sim/ubi/sim_ubi.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "board/sim/sim_device.h"
#include "platform/update/ubi_abi.h"

namespace {

constexpr int kBootMtd = 1;
constexpr int64_t kBootVolumeBytes = 8 * 1024 * 1024;
// One eraseblock of 128 KiB less the two headers' pages.
constexpr int64_t kActiveVolumeBytes = 126 * 1024;
// Limits the sum of the reserved sizes in one partition, not the bytes actually stored in the
// volumes.
constexpr int64_t kMtdUsableBytes = 32 * 1024 * 1024;

// The two update fields matter only while info.updating is set. Received bytes gather in
// update_data, and info.data keeps the previous contents until the last expected byte arrives.
struct volume_state {
  bool exists = false;
  sim_ubi_volume_t info;
  int64_t update_expected = 0;
  std::vector<uint8_t> update_data;
};

// The ubi field mirrors Model::mtd_of_ubi in the other direction, so both must change together, as
// attach() and detach() do.
struct mtd_state {
  std::array<volume_state, kSimUbiMaxVolumes> volumes;
  int ubi = -1;  // attached as
};

class Model {
 public:
  // Not recursive, and the methods below do not take it: the device calls and the sim_ubi
  // functions lock it once at the top.
  std::mutex mutex;
  std::array<mtd_state, kSimUbiMtdCount> mtds;
  // The list covers four devices. If kSimUbiMaxDevices grew, the extra entries would start as 0,
  // which reads as attached to partition 0, until clear_runtime_state() fills them with -1.
  std::array<int, kSimUbiMaxDevices> mtd_of_ubi{-1, -1, -1, -1};
  std::array<int, kSimUbiMaxDevices> device_opens{};
  std::array<std::array<int, kSimUbiMaxVolumes>, kSimUbiMaxDevices> volume_opens{};
  std::vector<sim_ubi_event> events;
  std::map<sim_ubi_fault, std::pair<int, int>> faults;  // error, times left

  // An empty vector may pass a null pointer here; the event then simply carries no bytes. The
  // result is stored as the caller saw it, a negative errno value included.
  void record(sim_ubi_op op, const std::string& path, int flags, unsigned long request,
              const uint8_t* bytes, size_t size, int result) {
    sim_ubi_event event{op, path, flags, request, {}, result};
    if (bytes != nullptr) {
      event.bytes.assign(bytes, bytes + size);
    }
    events.push_back(std::move(event));
  }

  // The injected error for this step (once per count), if any.
  std::optional<int> take_fault(sim_ubi_fault fault) {
    auto it = faults.find(fault);
    if (it == faults.end()) {
      return std::nullopt;
    }
    int error = it->second.first;
    // With a count of 2, the first call leaves 1, the second reaches 0 and removes the entry, and
    // the third finds no fault.
    if (--it->second.second <= 0) {
      faults.erase(it);
    }
    return error;
  }

  // Null covers both a number out of range and a device with nothing attached, so callers can pass
  // on a number from a request unchecked.
  mtd_state* attached(int ubi) {
    if (ubi < 0 || ubi >= kSimUbiMaxDevices || mtd_of_ubi[ubi] < 0) {
      return nullptr;
    }
    return &mtds[mtd_of_ubi[ubi]];
  }

  // Returns the device number, which may be 0, or a negative errno value. Nothing is changed until
  // every check has passed.
  int attach(int mtd, int ubi, int32_t vid_header_offset) {
    if (mtd < 0 || mtd >= kSimUbiMtdCount) {
      return -ENODEV;
    }
    if (vid_header_offset != 0 && vid_header_offset != kSimUbiVidHeaderOffset) {
      return -EINVAL;
    }
    if (mtds[mtd].ubi >= 0) {
      return -EEXIST;
    }
    if (ubi == kUbiNumAuto) {
      // Takes the lowest free number: with partition 1 on device 0 and the rest at -1, the search
      // stops at index 1.
      auto free = std::find(mtd_of_ubi.begin(), mtd_of_ubi.end(), -1);
      if (free == mtd_of_ubi.end()) {
        return -ENFILE;
      }
      ubi = static_cast<int>(free - mtd_of_ubi.begin());
    } else if (ubi < 0 || ubi >= kSimUbiMaxDevices) {
      return -EINVAL;
    } else if (mtd_of_ubi[ubi] >= 0) {
      return -EEXIST;
    }
    mtd_of_ubi[ubi] = mtd;
    mtds[mtd].ubi = ubi;
    return ubi;
  }

  int detach(int ubi) {
    if (attached(ubi) == nullptr) {
      return -EINVAL;
    }
    // Opens of the device node and of its volume nodes all keep the device busy: one device open
    // and two volume opens add up to 3, and the detach is refused.
    int opens = device_opens[ubi];
    for (int count : volume_opens[ubi]) {
      opens += count;
    }
    if (opens > 0) {
      return -EBUSY;
    }
    // This must come first, since the next line overwrites the index that is used here.
    mtds[mtd_of_ubi[ubi]].ubi = -1;
    mtd_of_ubi[ubi] = -1;
    return 0;
  }
};

Model& model() {
  static Model instance;
  return instance;
}

// ---- The flash behind the volumes, as files under the board root ----

std::string mtd_dir(int mtd) {
  return sim::board_root() + "/sim/ubi/mtd" + std::to_string(mtd);
}

// For "/a/b" this makes "/a" and then "/a/b"; starting at 1 skips the leading slash. Results are
// ignored because the directories usually exist already.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      ::mkdir(path.substr(0, i).c_str(), 0755);
    }
  }
}

// Rewrites the index and every image of the partition on each call. An update in progress is not
// stored, so a restart in the middle of one brings back the last saved contents.
void save_mtd(int mtd) {
  const std::string dir = mtd_dir(mtd);
  make_dirs(dir);
  std::ofstream index(dir + "/volumes", std::ios::trunc);
  for (int id = 0; id < kSimUbiMaxVolumes; ++id) {
    const std::string image = dir + "/vol" + std::to_string(id) + ".img";
    const volume_state& volume = model().mtds[mtd].volumes[id];
    if (!volume.exists) {
      std::remove(image.c_str());
      continue;
    }
    // The name goes last because it may contain spaces; load_mtd() takes the rest of the line as
    // the name. For active_boot the line holds 2, the type, 129024, 0 and the name.
    index << id << ' ' << volume.info.type << ' ' << volume.info.reserved << ' '
          << (volume.info.corrupted ? 1 : 0) << ' ' << volume.info.name << '\n';
    std::ofstream data(image, std::ios::binary | std::ios::trunc);
    data.write(reinterpret_cast<const char*>(volume.info.data.data()),
               static_cast<std::streamsize>(volume.info.data.size()));
  }
}

volume_state make_volume(const char* name, int64_t reserved, std::vector<uint8_t> data) {
  volume_state volume;
  volume.exists = true;
  volume.info.name = name;
  volume.info.type = kUbiDynamicVolume;
  volume.info.reserved = reserved;
  volume.info.data = std::move(data);
  return volume;
}

// Replaces every partition, in memory and on disk. It also resets the partitions' attachment
// marks, so clear_runtime_state() has to run before it to keep mtd_of_ubi in step.
void factory_layout() {
  for (int mtd = 0; mtd < kSimUbiMtdCount; ++mtd) {
    model().mtds[mtd] = mtd_state{};
  }
  auto& boot = model().mtds[kBootMtd].volumes;
  boot[0] = make_volume("main_boot", kBootVolumeBytes, {});
  boot[1] = make_volume("alt_boot", kBootVolumeBytes, {});
  boot[2] = make_volume("active_boot", kActiveVolumeBytes, {0, 0, 0, 0});
  for (int mtd = 0; mtd < kSimUbiMtdCount; ++mtd) {
    save_mtd(mtd);
  }
}

// False when the partition has never been written.
bool load_mtd(int mtd) {
  const std::string dir = mtd_dir(mtd);
  std::ifstream index(dir + "/volumes");
  if (!index) {
    return false;
  }
  mtd_state& state = model().mtds[mtd];
  // Drops the attachment mark along with the volumes, so a partition may be loaded only while it
  // is not attached.
  state = mtd_state{};
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    int id = -1;
    int type = 0;
    int64_t reserved = 0;
    int corrupted = 0;
    // A damaged line or an id outside the table is skipped, and the remaining volumes still load.
    if (!(fields >> id >> type >> reserved >> corrupted) || id < 0 || id >= kSimUbiMaxVolumes) {
      continue;
    }
    std::string name;
    std::getline(fields >> std::ws, name);
    volume_state& volume = state.volumes[id];
    volume.exists = true;
    volume.info.name = name;
    volume.info.type = type;
    volume.info.reserved = reserved;
    volume.info.corrupted = corrupted != 0;
    // A missing image is not an error: the stream yields nothing and the volume loads with empty
    // data.
    std::ifstream data(dir + "/vol" + std::to_string(id) + ".img", std::ios::binary);
    volume.info.data.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
  }
  return true;
}

// ---- Record decoding ----

// A volume name as the driver takes it: 1 to 127 bytes with no zero inside.
std::optional<std::string> record_name(const uint8_t* field, int64_t length) {
  if (length < 1 || length > static_cast<int64_t>(kUbiMaxVolumeName)) {
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const char*>(field);
  // strnlen() looks at no more than length bytes, so the field needs no terminator; a shorter
  // result means there is a zero inside the name.
  if (strnlen(text, static_cast<size_t>(length)) != static_cast<size_t>(length)) {
    return std::nullopt;
  }
  return std::string(text, static_cast<size_t>(length));
}

int find_volume_named(const mtd_state& mtd, const std::string& name) {
  for (int id = 0; id < kSimUbiMaxVolumes; ++id) {
    if (mtd.volumes[id].exists && mtd.volumes[id].info.name == name) {
      return id;
    }
  }
  return -1;
}

// Works in two stages: all entries are checked and collected first, then applied. A refused
// request therefore leaves every name as it was.
int rename_volumes(mtd_state& mtd, const uint8_t* record) {
  const int64_t count = ubi_get_le(record + kUbiRnvolCount, 4);
  if (count < 1 || count > kUbiMaxRnvol) {
    return -EINVAL;
  }
  std::map<int, std::string> renames;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* entry = record + kUbiRnvolEntries + static_cast<size_t>(i) * kUbiRnvolEntrySize;
    const int64_t id = ubi_get_le(entry + kUbiRnvolVolId, 4);
    std::optional<std::string> name =
        record_name(entry + kUbiRnvolName, ubi_get_le(entry + kUbiRnvolNameLen, 2));
    // Each volume may appear once in a request, and the loop below likewise refuses two entries
    // with the same new name.
    if (id < 0 || id >= kSimUbiMaxVolumes || !name || renames.count(static_cast<int>(id)) != 0) {
      return -EINVAL;
    }
    for (const auto& [other, other_name] : renames) {
      if (other_name == *name) {
        return -EINVAL;
      }
    }
    if (!mtd.volumes[id].exists) {
      return -ENOENT;
    }
    renames[static_cast<int>(id)] = *name;
  }
  // The driver would remove a volume whose name is taken over without being
  // renamed itself; nothing here asks for that, so it is refused.
  for (const auto& [id, name] : renames) {
    // Swapping main_boot and alt_boot passes, because each name's holder is itself in the request.
    // Renaming only volume 0 to alt_boot fails with -EEXIST, since volume 1 holds that name and
    // keeps it.
    int holder = find_volume_named(mtd, name);
    if (holder >= 0 && renames.count(holder) == 0) {
      return -EEXIST;
    }
  }
  for (const auto& [id, name] : renames) {
    mtd.volumes[id].info.name = name;
  }
  return 0;
}

int make_volume_from(mtd_state& mtd, uint8_t* record) {
  int64_t id = ubi_get_le(record + kUbiMkvolVolId, 4);
  const int64_t alignment = ubi_get_le(record + kUbiMkvolAlignment, 4);
  const int64_t bytes = ubi_get_le(record + kUbiMkvolBytes, 8);
  const int type = static_cast<int8_t>(record[kUbiMkvolVolType]);
  std::optional<std::string> name =
      record_name(record + kUbiMkvolName, ubi_get_le(record + kUbiMkvolNameLen, 2));
  // The alignment is only checked here; it is neither stored nor used to round the size.
  if (alignment < 1 || bytes <= 0 || !name ||
      (type != kUbiDynamicVolume && type != kUbiStaticVolume)) {
    return -EINVAL;
  }
  if (id == kUbiNumAuto) {
    id = -1;
    for (int candidate = 0; candidate < kSimUbiMaxVolumes && id < 0; ++candidate) {
      // The id stays -1 past each used slot and the loop ends at the first free one: with 0 and 1
      // taken it becomes 2.
      id = mtd.volumes[candidate].exists ? -1 : candidate;
    }
    if (id < 0) {
      return -ENFILE;
    }
  } else if (id < 0 || id >= kSimUbiMaxVolumes) {
    return -EINVAL;
  }
  if (mtd.volumes[id].exists || find_volume_named(mtd, *name) >= 0) {
    return -EEXIST;
  }
  int64_t used = 0;
  for (const volume_state& volume : mtd.volumes) {
    used += volume.exists ? volume.info.reserved : 0;
  }
  // Comparing with the remainder avoids overflow, as bytes is a 64-bit value from the caller. With
  // the factory boot volumes 16906240 bytes are used, so a request for 16648192 fits and one byte
  // more gives -ENOSPC.
  if (bytes > kMtdUsableBytes - used) {
    return -ENOSPC;
  }
  volume_state& volume = mtd.volumes[id];
  volume = volume_state{};
  volume.exists = true;
  volume.info.name = *name;
  volume.info.type = type;
  volume.info.reserved = bytes;
  // The driver returns the id it chose in the record.
  ubi_put_le(record + kUbiMkvolVolId, static_cast<uint64_t>(id), 4);
  return 0;
}

// The pointer must be an element of model().mtds, such as attached() returns; the index is its
// distance from the first element.
int mtd_index(const mtd_state* mtd) {
  return static_cast<int>(mtd - model().mtds.data());
}

// ---- The devices ----

// The record as the driver copies it in for an _IOW request.
std::vector<uint8_t> copy_record(unsigned long request, const void* arg) {
  // The length is encoded in the request number itself, so arg must point to at least that many
  // bytes.
  std::vector<uint8_t> bytes(ubi_ioc_size(request));
  if (arg != nullptr) {
    std::memcpy(bytes.data(), arg, bytes.size());
  }
  return bytes;
}

class UbiNode : public sim::Device {
 public:
  explicit UbiNode(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 protected:
  // Return paths of open, close and ioctl go through here with the lock held, so refused requests
  // appear in the event log too.
  int finish(sim_ubi_op op, int flags, unsigned long request, const std::vector<uint8_t>& bytes,
             int result) {
    model().record(op, path_, flags, request, bytes.data(), bytes.size(), result);
    return result;
  }

 private:
  std::string path_;
};

// Opens of this node are not counted, so they neither block a detach nor show up in
// sim_ubi_open_count().
class CtrlDevice : public UbiNode {
 public:
  CtrlDevice() : UbiNode("/dev/ubi_ctrl") {}

  int open(int flags) override {
    std::lock_guard lock(model().mutex);
    int result = 0;
    if (auto error = model().take_fault(sim_ubi_fault::open_ctrl)) {
      result = -*error;
    }
    return finish(sim_ubi_op::open, flags, 0, {}, result);
  }

  int close() override {
    std::lock_guard lock(model().mutex);
    return finish(sim_ubi_op::close, 0, 0, {}, 0);
  }

  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard lock(model().mutex);
    if (request != kUbiIocAtt && request != kUbiIocDet) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -ENOTTY);
    }
    if (arg == nullptr) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -EFAULT);
    }
    std::vector<uint8_t> record = copy_record(request, arg);
    int result = 0;
    if (request == kUbiIocAtt) {
      if (auto error = model().take_fault(sim_ubi_fault::attach)) {
        result = -*error;
      } else {
        const int ubi = static_cast<int>(ubi_get_le(&record[kUbiAttachUbiNum], 4));
        const int mtd = static_cast<int>(ubi_get_le(&record[kUbiAttachMtdNum], 4));
        const auto vid = static_cast<int32_t>(ubi_get_le(&record[kUbiAttachVidHdrOffset], 4));
        result = model().attach(mtd, ubi, vid);
        if (result >= 0) {
          // The chosen number goes into the caller's record and the call itself returns 0. The
          // event logs the copy taken before this, so it shows the number that was asked for.
          ubi_put_le(static_cast<uint8_t*>(arg) + kUbiAttachUbiNum, static_cast<uint32_t>(result),
                     4);
          result = 0;
        }
      }
    } else if (auto error = model().take_fault(sim_ubi_fault::detach)) {
      result = -*error;
    } else {
      result = model().detach(static_cast<int>(ubi_get_le(record.data(), 4)));
    }
    return finish(sim_ubi_op::ioctl, 0, request, record, result);
  }
};

class DeviceNode : public UbiNode {
 public:
  explicit DeviceNode(int ubi) : UbiNode("/dev/ubi" + std::to_string(ubi)), ubi_(ubi) {}

  int open(int flags) override {
    std::lock_guard lock(model().mutex);
    int result = 0;
    if (auto error = model().take_fault(sim_ubi_fault::open_device)) {
      result = -*error;
    } else if (model().attached(ubi_) == nullptr) {
      // Nodes for all device numbers are registered at start, so an unattached one has to answer
      // as if its path did not exist.
      result = -ENOENT;
    } else {
      ++model().device_opens[ubi_];
    }
    return finish(sim_ubi_op::open, flags, 0, {}, result);
  }

  int close() override {
    std::lock_guard lock(model().mutex);
    --model().device_opens[ubi_];
    return finish(sim_ubi_op::close, 0, 0, {}, 0);
  }

  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard lock(model().mutex);
    if (request != kUbiIocRnvol && request != kUbiIocMkvol) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -ENOTTY);
    }
    if (arg == nullptr) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -EFAULT);
    }
    std::vector<uint8_t> record = copy_record(request, arg);
    // make_volume_from() writes the chosen id into its record; working on a second copy keeps the
    // logged one as the caller sent it.
    std::vector<uint8_t> work = record;
    mtd_state* mtd = model().attached(ubi_);
    int result = 0;
    const sim_ubi_fault fault =
        request == kUbiIocRnvol ? sim_ubi_fault::rename : sim_ubi_fault::mkvol;
    if (auto error = model().take_fault(fault)) {
      result = -*error;
    } else if (mtd == nullptr) {
      result = -ENODEV;
    } else if (request == kUbiIocRnvol) {
      result = rename_volumes(*mtd, work.data());
    } else {
      result = make_volume_from(*mtd, work.data());
      if (result == 0) {
        std::memcpy(static_cast<uint8_t*>(arg) + kUbiMkvolVolId, &work[kUbiMkvolVolId], 4);
      }
    }
    if (result == 0) {
      save_mtd(mtd_index(mtd));
    }
    return finish(sim_ubi_op::ioctl, 0, request, record, result);
  }

 private:
  int ubi_;
};

// An update starts with the ioctl that announces its size, continues through one or more writes,
// and ends when that many bytes have arrived or the last open handle is closed.
class VolumeNode : public UbiNode {
 public:
  VolumeNode(int ubi, int volume)
      : UbiNode("/dev/ubi" + std::to_string(ubi) + "_" + std::to_string(volume)),
        ubi_(ubi),
        volume_(volume) {}

  int open(int flags) override {
    std::lock_guard lock(model().mutex);
    int result = 0;
    if (auto error = model().take_fault(sim_ubi_fault::open_volume)) {
      result = -*error;
    } else if (state() == nullptr) {
      result = -ENOENT;
    } else {
      ++model().volume_opens[ubi_][volume_];
    }
    return finish(sim_ubi_op::open, flags, 0, {}, result);
  }

  int close() override {
    std::lock_guard lock(model().mutex);
    int& opens = model().volume_opens[ubi_][volume_];
    --opens;
    volume_state* volume = state();
    // Only the last close ends an update: with two handles open, the first close leaves it
    // running.
    if (opens == 0 && volume != nullptr && volume->info.updating) {
      // An update left unfinished leaves the volume damaged.
      volume->info.updating = false;
      volume->info.corrupted = true;
      volume->info.data.clear();
      volume->update_data.clear();
      save_mtd(mtd_index(model().attached(ubi_)));
    }
    return finish(sim_ubi_op::close, 0, 0, {}, 0);
  }

  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard lock(model().mutex);
    if (request != kUbiIocVolup) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -ENOTTY);
    }
    if (arg == nullptr) {
      return finish(sim_ubi_op::ioctl, 0, request, {}, -EFAULT);
    }
    std::vector<uint8_t> record = copy_record(request, arg);
    const int64_t bytes = ubi_get_le(record.data(), 8);
    volume_state* volume = state();
    int result = 0;
    if (auto error = model().take_fault(sim_ubi_fault::volume_update)) {
      result = -*error;
    } else if (volume == nullptr) {
      result = -ENODEV;
    } else if (bytes < 0 || bytes > volume->info.reserved) {
      result = -EINVAL;
    } else if (bytes == 0) {
      // A size of 0 empties the volume at once and clears the damage mark; no write is expected
      // afterwards.
      volume->info.data.clear();
      volume->info.updating = false;
      volume->info.corrupted = false;
      save_mtd(mtd_index(model().attached(ubi_)));
    } else {
      // Announcing a new size during an update starts over, as the bytes gathered so far are
      // dropped.
      volume->info.updating = true;
      volume->update_expected = bytes;
      volume->update_data.clear();
    }
    return finish(sim_ubi_op::ioctl, 0, request, record, result);
  }

  ssize_t write(const void* buffer, size_t size) override {
    std::lock_guard lock(model().mutex);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The event gets the whole buffer offered, even when fewer bytes are taken; the result tells
    // how many were.
    std::vector<uint8_t> data(bytes, bytes + size);
    volume_state* volume = state();
    size_t take = size;
    int result = 0;
    // An injected error of 0 does not fail the write but shortens it: of 4096 bytes offered, 2048
    // are taken.
    if (auto error = model().take_fault(sim_ubi_fault::volume_write); error && *error != 0) {
      result = -*error;
    } else if (volume == nullptr) {
      result = -ENODEV;
    } else if (!volume->info.updating) {
      result = -EPERM;
    } else {
      take = error ? size / 2 : size;
      // Bytes beyond the announced size are not taken: with 10 expected and 8 held, a write of 4
      // takes and returns 2.
      const auto left = static_cast<size_t>(volume->update_expected) - volume->update_data.size();
      take = std::min(take, left);
      volume->update_data.insert(volume->update_data.end(), bytes, bytes + take);
      if (volume->update_data.size() == static_cast<size_t>(volume->update_expected)) {
        // The new contents replace the old in one step, and only now. A moved-from vector has no
        // specified contents, so it is cleared afterwards.
        volume->info.data = std::move(volume->update_data);
        volume->update_data.clear();
        volume->info.updating = false;
        volume->info.corrupted = false;
        save_mtd(mtd_index(model().attached(ubi_)));
      }
      result = static_cast<int>(take);
    }
    finish(sim_ubi_op::write, 0, 0, data, result);
    return result;
  }

 private:
  // Looked up afresh on each call, because the node object outlives attachments and its volume may
  // have appeared or gone since the last one.
  volume_state* state() {
    mtd_state* mtd = model().attached(ubi_);
    if (mtd == nullptr || !mtd->volumes[volume_].exists) {
      return nullptr;
    }
    return &mtd->volumes[volume_];
  }

  int ubi_;
  int volume_;
};

// Holds a node for every possible device and volume number, made up front, so attaching or
// creating a volume needs no new registration.
struct Devices {
  CtrlDevice ctrl;
  std::vector<std::unique_ptr<DeviceNode>> devices;
  std::vector<std::unique_ptr<VolumeNode>> volumes;

  Devices() {
    for (int ubi = 0; ubi < kSimUbiMaxDevices; ++ubi) {
      devices.push_back(std::make_unique<DeviceNode>(ubi));
      for (int volume = 0; volume < kSimUbiMaxVolumes; ++volume) {
        volumes.push_back(std::make_unique<VolumeNode>(ubi, volume));
      }
    }
  }

  // Registration hands out raw pointers, so the nodes must stay alive and in place; the static
  // instance in devices() sees to that.
  void register_all() {
    sim::register_device(ctrl.path().c_str(), &ctrl);
    for (auto& device : devices) {
      sim::register_device(device->path().c_str(), device.get());
    }
    for (auto& volume : volumes) {
      sim::register_device(volume->path().c_str(), volume.get());
    }
  }
};

Devices& devices() {
  static Devices instance;
  return instance;
}

// Leaves the ubi marks in mtds alone, so the caller must go on to replace every partition, by
// loading it or by building the factory layout.
void clear_runtime_state() {
  Model& m = model();
  m.mtd_of_ubi.fill(-1);
  m.device_opens.fill(0);
  for (auto& opens : m.volume_opens) {
    opens.fill(0);
  }
  m.events.clear();
  m.faults.clear();
}

}  // namespace

int sim_ubi_start() {
  {
    std::lock_guard lock(model().mutex);
    // A start is a boot: nothing is attached yet.
    clear_runtime_state();
    // The boot partition's index decides for all: without it the factory layout is built, which
    // overwrites the other partitions' files too.
    if (!load_mtd(kBootMtd)) {
      factory_layout();
    } else {
      for (int mtd = 0; mtd < kSimUbiMtdCount; ++mtd) {
        if (mtd != kBootMtd && !load_mtd(mtd)) {
          model().mtds[mtd] = mtd_state{};
        }
      }
    }
  }
  // Comes after the volumes are in place, so the first open through a node already finds them.
  devices().register_all();
  return 0;
}

// Nodes should be closed beforehand: the open counts return to 0, and a later close would take one
// to -1.
void sim_ubi_reset() {
  std::lock_guard lock(model().mutex);
  clear_runtime_state();
  factory_layout();
}

std::vector<sim_ubi_event> sim_ubi_events() {
  std::lock_guard lock(model().mutex);
  return model().events;
}

void sim_ubi_clear_events() {
  std::lock_guard lock(model().mutex);
  model().events.clear();
}

// The error is a positive errno value. A second call for the same step replaces the first instead
// of adding to it, and a count of 0 or less changes nothing.
void sim_ubi_fail(sim_ubi_fault fault, int error, int times) {
  std::lock_guard lock(model().mutex);
  if (times > 0) {
    model().faults[fault] = {error, times};
  }
}

void sim_ubi_clear_faults() {
  std::lock_guard lock(model().mutex);
  model().faults.clear();
}

// Goes straight to the Model, so it uses up no injected fault and leaves no event. Returns the
// device number or a negative errno value.
int sim_ubi_attach(int mtd, int ubi) {
  std::lock_guard lock(model().mutex);
  return model().attach(mtd, ubi, kSimUbiVidHeaderOffset);
}

int sim_ubi_attached(int mtd) {
  std::lock_guard lock(model().mutex);
  // The answer -1 stands both for a partition that is not attached and for a number out of range.
  return mtd >= 0 && mtd < kSimUbiMtdCount ? model().mtds[mtd].ubi : -1;
}

int sim_ubi_open_count() {
  std::lock_guard lock(model().mutex);
  int count = 0;
  for (int ubi = 0; ubi < kSimUbiMaxDevices; ++ubi) {
    count += model().device_opens[ubi];
    for (int opens : model().volume_opens[ubi]) {
      count += opens;
    }
  }
  return count;
}

bool sim_ubi_volume(int mtd, int volume, sim_ubi_volume_t* out) {
  std::lock_guard lock(model().mutex);
  if (mtd < 0 || mtd >= kSimUbiMtdCount || volume < 0 || volume >= kSimUbiMaxVolumes) {
    return false;
  }
  const volume_state& state = model().mtds[mtd].volumes[volume];
  if (!state.exists) {
    return false;
  }
  // A null out only asks whether the volume exists; otherwise the caller gets its own copy.
  if (out != nullptr) {
    *out = state.info;
  }
  return true;
}
