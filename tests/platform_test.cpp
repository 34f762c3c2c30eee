// Display adapters read from fake sysfs trees built in a temporary directory;
// the processor clock's sources where a cycle counter cannot be read by the
// program itself (ARM): performance events and cpufreq.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filesys.h"
#include "platform/cycle_events.h"
#include "platform/platform.h"
#include "platform/sysfs_display.h"
#include "tests/fakes/test_support.h"

namespace {

// A small database in pci.ids layout: vendor lines start unindented, device lines with one tab and
// subsystem lines with two. 1c82 serves the 3D-controller case and the Navi name holds a ';'. 73bf
// and 2684 are absent, so those devices fall back to their driver or to nothing.
const char kPciIds[] =
    "# a small pci.ids\n"
    "\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "10de  NVIDIA Corporation\n"
    "\t1b80  GP104 [GeForce GTX 1080]\n"
    "\t\t10de 119e  GP104 [GeForce GTX 1080 Founders Edition]\n"
    "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73df  Navi 22 [Radeon RX 6700/6700 XT; 6750 XT]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// Attribute values are the text of sysfs files, and an empty one leaves its file unwritten.
struct Device {
  std::string address;  // directory name under devices/
  std::string vendor, device, subsystem_vendor, subsystem_device, revision, device_class;
  std::string driver;  // empty: no driver link
};

std::string symlink_to(const std::string& target, const std::string& link) {
  // A failed link is reported, but the test goes on.
  if (symlink(target.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink " << link;
  return link;
}

// A fake sysfs under `root`: PCI devices live in devices/pci0000:00/ and are
// listed in bus/pci/devices; DRM cards are directories of class/drm whose
// device link points at their device.
class FakeSysfs {
 public:
  // Creates only the PCI directories; class/drm appears once a card or its neighbours are added,
  // so a fresh tree has no card at all.
  explicit FakeSysfs(const std::string& root) : root_(root) {
    make_dirs(root_ + "/devices/pci0000:00");
    make_dirs(root_ + "/bus/pci/devices");
  }

  // From devices/pci0000:00/<address>, three .. steps reach the root, so the driver link and the
  // bus/pci/devices entry stay within the fake tree. The device directory is returned for
  // add_card.
  std::string add_device(const Device& d) {
    std::string dir = root_ + "/devices/pci0000:00/" + d.address;
    make_dirs(dir);
    auto put = [&](const char* name, const std::string& text) {
      // Each file ends in a newline, as sysfs attributes do.
      if (!text.empty()) write_file(dir + "/" + name, text + "\n");
    };
    put("vendor", d.vendor);
    put("device", d.device);
    put("subsystem_vendor", d.subsystem_vendor);
    put("subsystem_device", d.subsystem_device);
    put("revision", d.revision);
    put("class", d.device_class);
    if (!d.driver.empty()) symlink_to("../../../bus/pci/drivers/" + d.driver, dir + "/driver");
    symlink_to("../../../devices/pci0000:00/" + d.address, root_ + "/bus/pci/devices/" + d.address);
    return dir;
  }

  // A card directory with the usual neighbours (a connector, a render node).
  void add_card(const std::string& card, const std::string& device_dir) {
    std::string dir = root_ + "/class/drm/" + card;
    make_dirs(dir);
    // A connector directory beside the card, which must not count as a card.
    make_dirs(root_ + "/class/drm/" + card + "-HDMI-A-1");
    // An empty device_dir leaves the card without a device link.
    if (!device_dir.empty()) symlink_to(device_dir, dir + "/device");
  }

  // A device of the system on a chip, named from the device tree, as a
  // board's display engine is.
  std::string add_platform_device(const std::string& name, const std::string& driver,
                                  const std::string& modalias) {
    // Platform devices carry only a modalias and a driver link, with no PCI attributes.
    std::string dir = root_ + "/devices/platform/" + name;
    make_dirs(dir);
    write_file(dir + "/modalias", modalias + "\n");
    symlink_to("../../../bus/platform/drivers/" + driver, dir + "/driver");
    return dir;
  }

  // A render node and a version file, neither of which is a card.
  void add_drm_neighbours() {
    make_dirs(root_ + "/class/drm/renderD128");
    write_file(root_ + "/class/drm/version", "drm 1.1.0 20060810\n");
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Every adapter, as "id|description" lines, asking index 0, 1, ... until -1.
std::vector<std::string> adapters(const std::string& root, const std::vector<std::string>& ids,
                                  platform::DrmCards cards = platform::DrmCards::kAll) {
  std::vector<std::string> found;
  platform::DisplayAdapter adapter;
  // Stops at the first index that does not answer 0, and after 32 indexes at most.
  for (int index = 0; index < 32; index++) {
    if (platform::display_adapter_in(root, ids, cards, index, &adapter) != 0) break;
    found.push_back(adapter.id + "|" + adapter.description);
  }
  return found;
}

// The subsystem pair appears in the id as device then vendor: 0x10de and 0x119e give
// SUBSYS_119E10DE.
const Device kGtx1080{"0000:01:00.0", "0x10de", "0x1b80", "0x10de", "0x119e", "0xa1",
                      "0x030000", "nvidia"};
// Its device 0x73bf is not in kPciIds, so it is named by its driver.
const Device kRadeon{"0000:03:00.0", "0x1002", "0x73bf", "0x1da2", "0xe437", "0xc1",
                     "0x030000", "amdgpu"};
// It has no driver link, but its ids are in kPciIds.
const Device kIntelNoDriver{"0000:00:02.0", "0x8086", "0x3e92", "0x1028", "0x0869", "0x00",
                            "0x030000", ""};

class DisplayAdapters : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory holding the sysfs tree and the pci.ids file.
  void SetUp() override {
    dir.reset(new TempDir());
    sys.reset(new FakeSysfs(dir->path() + "/sys"));
    pci_ids = dir->path() + "/pci.ids";
    write_file(pci_ids, kPciIds);
  }
  std::vector<std::string> list() { return adapters(sys->root(), {pci_ids}); }

  std::unique_ptr<TempDir> dir;
  std::unique_ptr<FakeSysfs> sys;
  std::string pci_ids;
};

TEST_F(DisplayAdapters, DrmCardsInNumericOrderWithoutConnectors) {
  // card10 sorts before card2 as text; the numeric order puts card2 first.
  sys->add_card("card10", sys->add_device(kRadeon));
  sys->add_card("card2", sys->add_device(kGtx1080));
  sys->add_drm_neighbours();
  // Ids are upper-case hex: revision 0xa1 becomes REV_A1.
  EXPECT_EQ((std::vector<std::string>{
                "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP104 [GeForce GTX 1080]",
                "PCI\\VEN_1002&DEV_73BF&SUBSYS_E4371DA2&REV_C1|amdgpu",
            }),
            list());
  // Out-of-range indexes, 2 past the last card and -1, return -1 in both card modes and leave the
  // adapter as it was.
  platform::DisplayAdapter adapter{"kept", "kept"};
  for (platform::DrmCards cards : {platform::DrmCards::kAll, platform::DrmCards::kPciOnly}) {
    EXPECT_EQ(-1, platform::display_adapter_in(sys->root(), {pci_ids}, cards, 2, &adapter));
    EXPECT_EQ(-1, platform::display_adapter_in(sys->root(), {pci_ids}, cards, -1, &adapter));
  }
  EXPECT_EQ("kept", adapter.id);
}

TEST_F(DisplayAdapters, DescriptionFallsBackFromPciIdsToDriverToNothing) {
  Device unknown = kGtx1080;
  unknown.address = "0000:02:00.0";
  unknown.device = "0x2684";  // not in the small database
  unknown.driver = "";
  sys->add_card("card0", sys->add_device(kIntelNoDriver));
  sys->add_card("card1", sys->add_device(kGtx1080));
  // The third card's device is missing from the database and it has no driver, so its description
  // is empty.
  sys->add_card("card2", sys->add_device(unknown));
  std::vector<std::string> named = {
      "PCI\\VEN_8086&DEV_3E92&SUBSYS_08691028&REV_00|Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
      "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP104 [GeForce GTX 1080]",
      "PCI\\VEN_10DE&DEV_2684&SUBSYS_119E10DE&REV_A1|",
  };
  EXPECT_EQ(named, list());

  // No pci.ids at any of the paths: the driver's name, or nothing.
  std::vector<std::string> unnamed = {
      "PCI\\VEN_8086&DEV_3E92&SUBSYS_08691028&REV_00|",
      "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|nvidia",
      "PCI\\VEN_10DE&DEV_2684&SUBSYS_119E10DE&REV_A1|",
  };
  // A missing path and a directory both count as a database that does not open.
  EXPECT_EQ(unnamed, adapters(sys->root(), {dir->path() + "/none", dir->path() + "/sys"}));
  EXPECT_EQ(unnamed, adapters(sys->root(), {}));
  // The first database that opens is the one used.
  EXPECT_EQ(named, adapters(sys->root(), {dir->path() + "/none", pci_ids}));
}

TEST_F(DisplayAdapters, PciDisplayDevicesWhenThereIsNoDrmCard) {
  Device audio = kGtx1080;
  audio.address = "0000:01:00.1";
  audio.device = "0x10f0";
  audio.device_class = "0x040300";
  Device compute = kGtx1080;  // a 3D controller is a display device too
  compute.address = "0000:41:00.0";
  compute.device = "0x1c82";
  compute.device_class = "0x030200";
  Device no_class = kGtx1080;
  no_class.address = "0000:42:00.0";
  no_class.device_class = "";
  // Added out of order; the expected list is in address order.
  sys->add_device(compute);
  sys->add_device(audio);
  sys->add_device(kGtx1080);
  sys->add_device(kIntelNoDriver);
  sys->add_device(no_class);
  // Connectors and render nodes alone are no DRM device.
  make_dirs(sys->root() + "/class/drm/card0-DP-1");
  sys->add_drm_neighbours();
  // A plain file named like no PCI address is skipped.
  write_file(sys->root() + "/bus/pci/devices/not-an-address", "");
  // The VGA and 3D controllers are listed. The audio function, the device without a class file and
  // the odd entry are left out.
  EXPECT_EQ((std::vector<std::string>{
                "PCI\\VEN_8086&DEV_3E92&SUBSYS_08691028&REV_00|Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
                "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP104 [GeForce GTX 1080]",
                "PCI\\VEN_10DE&DEV_1C82&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]",
            }),
            list());
}

TEST_F(DisplayAdapters, NoDeviceAtAll) {
  // Neither an empty tree nor a missing root gives any adapter.
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(adapters(dir->path() + "/missing", {pci_ids}).empty());
}

TEST_F(DisplayAdapters, DevicesOffThePciBusAreNamedByModaliasOrDriver) {
  // A virtio GPU has vendor and device files too, but is no PCI device.
  std::string virtio = sys->root() + "/devices/pci0000:00/0000:00:01.0/virtio0";
  // It has vendor and device files but no bus/pci/devices entry.
  make_dirs(virtio);
  write_file(virtio + "/vendor", "0x1af4\n");
  write_file(virtio + "/device", "0x0010\n");
  write_file(virtio + "/modalias", "virtio:d00000010v00001AF4\n");
  symlink_to("../../../../bus/virtio/drivers/virtio_gpu", virtio + "/driver");
  std::string platform_gpu = sys->root() + "/devices/platform/gpu";
  make_dirs(platform_gpu);
  symlink_to("../../../bus/platform/drivers/vc4-drm", platform_gpu + "/driver");
  std::string bare = sys->root() + "/devices/platform/bare";
  make_dirs(bare);
  sys->add_card("card0", virtio);
  sys->add_card("card1", platform_gpu);
  sys->add_card("card2", bare);
  sys->add_card("card3", "");                                   // no device link
  sys->add_card("card4", sys->root() + "/devices/vanished");    // a dangling one
  EXPECT_EQ((std::vector<std::string>{
                "virtio:d00000010v00001AF4|virtio_gpu",
                "DRM\\vc4-drm|vc4-drm",
                "DRM\\card2|",
                "DRM\\card3|",
                "DRM\\card4|",
            }),
            list());
  // Where only cards on PCI count, none of them is an adapter, and the PCI
  // bus has no display device.
  EXPECT_TRUE(adapters(sys->root(), {pci_ids}, platform::DrmCards::kPciOnly).empty());
}

// x86 counts every DRM card; ARM only those on PCI, falling back to the
// display-class PCI devices when it keeps none.
TEST_F(DisplayAdapters, WhichDrmCardsCountOnEachProcessorFamily) {
  const Device kAspeedBmc{"0004:02:00.0", "0x1a03", "0x2000", "0x1a03", "0x2000", "0x41",
                          "0x030000", "ast"};
  // Bridge class 0x060400 and USB class 0x0c0330 are not display classes, so the Raspberry Pi case
  // finds nothing on PCI in either mode.
  const Device kPcieBridge{"0000:00:00.0", "0x14e4", "0x2711", "", "", "0x20", "0x060400",
                           "pcieport"};
  const Device kUsbController{"0000:01:00.0", "0x1106", "0x3483", "0x1106", "0x3483", "0x01",
                              "0x0c0330", "xhci_hcd"};
  const std::string kGtx = "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|"
                           "NVIDIA Corporation GP104 [GeForce GTX 1080]";
  const std::string kRockchip =
      "of:Ndisplay-subsystemT(null)Crockchip,display-subsystem|rockchip-drm";
  // A display engine on the platform bus, named by its modalias.
  auto rockchip_card = [](FakeSysfs& s) {
    s.add_card("card0", s.add_platform_device("display-subsystem", "rockchip-drm",
                                              "of:Ndisplay-subsystemT(null)Crockchip,display-subsystem"));
  };
  struct Case {
    const char* what;
    std::function<void(FakeSysfs&)> make;
    std::vector<std::string> every_card;  // x86
    std::vector<std::string> pci_only;    // ARM
  };
  std::vector<Case> cases = {
      {"Raspberry Pi 4: v3d and vc4 on the platform bus, a USB controller behind PCIe",
       [&](FakeSysfs& s) {
         s.add_card("card0", s.add_platform_device("v3dbus/fec00000.v3d", "v3d",
                                                   "of:Nv3dT(null)Cbrcm,2711-v3d"));
         s.add_card("card1", s.add_platform_device("gpu", "vc4-drm", "of:NgpuT(null)Cbrcm,bcm2711-vc5"));
         s.add_drm_neighbours();
         s.add_device(kPcieBridge);
         s.add_device(kUsbController);
       },
       {"of:Nv3dT(null)Cbrcm,2711-v3d|v3d", "of:NgpuT(null)Cbrcm,bcm2711-vc5|vc4-drm"},
       {}},
      {"ARM server: the BMC's display and a GPU, both cards on PCI",
       [&](FakeSysfs& s) {
         s.add_card("card0", s.add_device(kAspeedBmc));
         s.add_card("card1", s.add_device(kGtx1080));
       },
       {"PCI\\VEN_1A03&DEV_2000&SUBSYS_20001A03&REV_41|ast", kGtx},
       {"PCI\\VEN_1A03&DEV_2000&SUBSYS_20001A03&REV_41|ast", kGtx}},
      {"a board's display engine beside a PCI GPU with its own card",
       [&](FakeSysfs& s) {
         rockchip_card(s);
         s.add_card("card1", s.add_device(kGtx1080));
       },
       {kRockchip, kGtx},
       {kGtx}},
      {"a board's display engine beside a PCI GPU whose driver has no card",
       [&](FakeSysfs& s) {
         // With no PCI card kept, the PCI-only mode falls back to display-class devices and finds
         // the GTX, which the every-card mode does not list.
         rockchip_card(s);
         s.add_device(kGtx1080);
       },
       {kRockchip},
       {kGtx}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    // Each case builds its own tree under a separate directory.
    FakeSysfs tree(dir->path() + "/case" + std::to_string(i));
    cases[i].make(tree);
    EXPECT_EQ(cases[i].every_card, adapters(tree.root(), {pci_ids}, platform::DrmCards::kAll))
        << cases[i].what;
    EXPECT_EQ(cases[i].pci_only, adapters(tree.root(), {pci_ids}, platform::DrmCards::kPciOnly))
        << cases[i].what;
  }
}

TEST_F(DisplayAdapters, MalformedFilesNeitherStopNorCorruptTheList) {
  struct Case {
    const char* what;
    Device device;
    std::string expected;
  };
  auto with = [](const char* address, void (*change)(Device&)) {
    Device d = kGtx1080;
    d.address = address;
    change(d);
    return d;
  };
  std::vector<Case> cases = {
      {"vendor is text, driver name with ';'",
       with("0000:01:00.0",
            [](Device& d) {
              // A vendor that is not hex makes the device no PCI device. The ';' in the driver
              // name becomes a space in the id and the description alike.
              d.vendor = "nvidia";
              d.driver = "drv;x";
            }),
       "DRM\\drv x|drv x"},
      {"device missing", with("0000:02:00.0", [](Device& d) { d.device = ""; }),
       "DRM\\nvidia|nvidia"},
      {"vendor too wide", with("0000:03:00.0", [](Device& d) { d.vendor = "0x110de"; }),
       "DRM\\nvidia|nvidia"},
      {"subsystem and revision unreadable",
       with("0000:04:00.0",
            [](Device& d) {
              // These fields become zeros while vendor and device still make a PCI id: 0x has no
              // digits, and 0x1234567 and 0x1a1 are too wide for their fields.
              d.subsystem_vendor = "0x";
              d.subsystem_device = "0x1234567";
              d.revision = "0x1a1";
            }),
       "PCI\\VEN_10DE&DEV_1B80&SUBSYS_00000000&REV_00|NVIDIA Corporation GP104 [GeForce GTX 1080]"},
      {"no 0x and blanks around",
       with("0000:05:00.0", [](Device& d) { d.vendor = "  10DE\t"; }),
       "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP104 [GeForce GTX 1080]"},
      {"a subsystem line is no device",
       with("0000:06:00.0", [](Device& d) { d.device = "0x119e"; }),
       "PCI\\VEN_10DE&DEV_119E&SUBSYS_119E10DE&REV_A1|nvidia"},
      {"a device of the next vendor is not this vendor's",
       with("0000:07:00.0", [](Device& d) { d.vendor = "0x8086"; }),
       "PCI\\VEN_8086&DEV_1B80&SUBSYS_119E10DE&REV_A1|nvidia"},
      {"a name with ';'",
       with("0000:08:00.0",
            [](Device& d) {
              // The ';' in the Navi name becomes a space, giving 6700 XT  6750 XT with two spaces.
              d.vendor = "0x1002";
              d.device = "0x73df";
            }),
       "PCI\\VEN_1002&DEV_73DF&SUBSYS_119E10DE&REV_A1|"
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT  6750 XT]"},
  };
  std::vector<std::string> expected;
  // Cards are numbered in case order, so found[i] answers cases[i].
  for (size_t i = 0; i < cases.size(); i++) {
    sys->add_card("card" + std::to_string(i), sys->add_device(cases[i].device));
    expected.push_back(cases[i].expected);
  }
  // A vendor "file" that is a directory, and a card without any file.
  std::string odd = sys->add_device(with("0000:09:00.0", [](Device& d) { d.vendor = ""; }));
  // A directory in place of the vendor file reads as no vendor, so the card falls back to
  // DRM\nvidia.
  make_dirs(odd + "/vendor");
  sys->add_card("card" + std::to_string(cases.size()), odd);
  expected.push_back("DRM\\nvidia|nvidia");

  std::vector<std::string> found = list();
  // Checked before found is indexed by position.
  ASSERT_EQ(expected.size(), found.size());
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(expected[i], found[i]) << cases[i].what;
  EXPECT_EQ(expected.back(), found.back());
}

TEST_F(DisplayAdapters, OddPciIdsLinesAreSkipped) {
  std::string odd_ids = dir->path() + "/odd.ids";
  // Each odd line is skipped: a short line, non-hex digits, a vendor line with no name whose
  // device line must not match, overlong lines, and CR LF endings whose CR is dropped from the
  // name.
  std::string text = "10\n"                         // short
                     "zzzz  Not hex\n"
                     "10de\n"                       // a vendor without a name
                     "\t1b80  Not this one: its vendor line has no name\n";
  text += std::string(3000, 'x') + "\n";             // overlong lines
  text += "\t" + std::string(2000, '1') + "\n";
  text += "10de  NVIDIA Corporation\r\n";           // CR LF line ends
  // An overlong comment whose rest would read as a device line.
  text += "#" + std::string(1022, 'x') + "\t1b80  Wrong: the end of a comment\n";
  // Only this device line, under the second 10de vendor line, supplies the name. The text after
  // the long comment must not be taken as a line of its own.
  text += "\t1b80  GP104\r\n";
  write_file(odd_ids, text);
  sys->add_card("card0", sys->add_device(kGtx1080));
  EXPECT_EQ((std::vector<std::string>{
                "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1|NVIDIA Corporation GP104"}),
            adapters(sys->root(), {odd_ids}));
}

// The slot sizes of the readings: the same sum as BOINC's dir_size, on a
// tree with every kind of entry it meets or skips.
TEST(DirectorySize, CountsWhatBoincsDirSizeCounts) {
  TempDir temp;
  const std::string root = temp.path() + "/slot";
  make_dirs(root + "/sub/deep");
  make_dirs(root + "/empty");
  write_file(root + "/a", std::string(12345, 'a'));
  write_file(root + "/.hidden", std::string(77, 'h'));
  write_file(root + "/sub/b", std::string(300, 'b'));
  write_file(root + "/sub/deep/c", "");
  write_file(root + "/sub/deep/.d", std::string(4096, 'd'));
  ASSERT_EQ(0, symlink("a", (root + "/link_to_a").c_str()));
  ASSERT_EQ(0, symlink("sub", (root + "/link_to_sub").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (root + "/broken").c_str()));
  ASSERT_EQ(0, mkfifo((root + "/fifo").c_str(), 0600));
  // A sparse file beyond 4 GiB.
  FILE* big = fopen((root + "/sub/big").c_str(), "wb");
  ASSERT_NE(nullptr, big);
  // ftruncate makes a 5000000000-byte file without writing data, and its length, past 32 bits,
  // must be counted in full.
  ASSERT_EQ(0, ftruncate(fileno(big), 5000000000LL));
  fclose(big);
  // Many files in one directory, as in a large slot.
  for (int i = 0; i < 300; i++) write_file(root + "/sub/f" + std::to_string(i), std::string(i, 'x'));

  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"whole tree", root},
      {"subdirectory", root + "/sub"},
      {"empty directory", root + "/empty"},
      {"a symbolic link to a directory", root + "/link_to_sub"},
      {"a file, not a directory", root + "/a"},
      {"missing", root + "/missing"},
  };
  for (const Case& k : cases) {
    double expected = -1;
    // Both outputs start at -1, so where neither function writes one, the values still agree.
    int boinc_status = dir_size(k.path.c_str(), expected, true);
    double bytes = -1;
    int status = platform::directory_size(k.path, &bytes);
    EXPECT_EQ(expected, bytes) << k.name;
    EXPECT_EQ(boinc_status == 0, status == 0) << k.name;
  }
  double bytes = 0;
  ASSERT_EQ(0, platform::directory_size(root, &bytes));
  // 12345 + 77 + 300 + 4096 for the regular files, 5000000000 for the sparse file, and 0 + 1 + ...
  // + 299 = 44850 for the many files. Empty files, links, the fifo and directories add nothing.
  EXPECT_EQ(12345.0 + 77 + 300 + 4096 + 5000000000.0 + 299 * 300 / 2, bytes);
}

// Cycles counted while the thread ran, scaled over the wall time of the
// measurement: the clock comes out right whether the thread kept the
// processor, lost it for a while, or shared the counter with other events.
TEST(CycleEvents, CountsScaleOverTheTimeOffTheProcessor) {
  struct Case {
    const char* name;
    // expected is counted scaled by wall_ns over running_ns, but never below counted. 1800000
    // counted over 1 ms of 6 ms gives 10800000, and a wall time shorter than the running time
    // leaves counted unchanged.
    uint64_t counted, running_ns, wall_ns, expected;
  } cases[] = {
      {"ran throughout", 1800000, 1000000, 1000000, 1800000},
      {"wall clock a little short of the running time", 1800000, 1000000, 999000, 1800000},
      {"off the processor for 5 of 6 ms", 1800000, 1000000, 6000000, 10800000},
      {"counter held half of the time", 900000, 500000, 1000000, 1800000},
      {"never ran", 0, 0, 1000000, 0},
      {"a minute at 3 GHz", 3000000000ULL, 1000000000ULL, 60000000000ULL, 180000000000ULL},
  };
  for (const Case& k : cases) {
    // The minute case needs scaling without 64-bit overflow: counted times wall_ns, 1.8e20, is
    // beyond the uint64 range, while the result 1.8e11 is not. Zero running time gives 0.
    EXPECT_EQ(k.expected, platform::extrapolate_cycles(k.counted, k.running_ns, k.wall_ns)) << k.name;
  }
}

// Counts the entries of /proc/self/fd, including . and .. and the descriptor opendir holds. These
// are the same on each call, so two counts compare; the result is -1 where /proc cannot be opened.
int open_descriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) n++;
  closedir(dir);
  return n;
}

// The real event: refused cleanly where the kernel has none for this process
// (virtual machines without a performance monitoring unit, emulators, a
// strict perf_event_paranoid), counting where it has.
TEST(CycleEvents, RealEventCountsOrIsRefusedCleanly) {
  // Counted before the event exists, so a descriptor left open after close shows as a difference.
  const int descriptors = open_descriptors();
  platform::CycleEvent event;
  // read() gives 0 on an event that is not open, both before open and after close.
  EXPECT_EQ(0u, event.read()) << "nothing open yet";
  if (event.open() != 0) {
    // errno is saved at once, before the assertions can change it.
    const int refused = errno;
    EXPECT_TRUE(refused == ENOENT || refused == ENOSYS || refused == EACCES || refused == EPERM ||
                refused == EOPNOTSUPP || refused == EINVAL)
        << "errno " << refused;
    EXPECT_FALSE(event.is_open());
    EXPECT_EQ(0u, event.read());
  } else {
    const uint64_t start = event.read();
    volatile uint64_t sink = 0;
    // volatile keeps the loop from being removed, so cycles really pass between the two reads.
    for (int i = 0; i < 5000000; i++) sink = sink + static_cast<uint64_t>(i);
    const uint64_t end = event.read();
    EXPECT_GT(end, start + 1000000) << "five million additions take more than a million cycles";
    event.close();
    EXPECT_EQ(0u, event.read());
  }
  EXPECT_EQ(descriptors, open_descriptors()) << "the event's descriptor is closed";
}

TEST(Cpufreq, CurrentFrequencyInMhz) {
  TempDir temp;
  const std::string sys = temp.path() + "/sys";
  const std::string cpu = sys + "/devices/system/cpu/cpu";
  // The file holds kHz, so 1512345 becomes 1512.345 MHz. Zero, negative values, trailing text,
  // empty or non-numeric text and a missing file all return -1.
  struct Case {
    const char* text;  // nullptr: no file
    int result;
    double mhz;
  } cases[] = {
      {"1800000\n", 0, 1800.0},
      {"600000", 0, 600.0},
      {"1512345\n", 0, 1512.345},
      {"0\n", -1, 0},
      {"-1500000\n", -1, 0},
      {"1500000 kHz\n", -1, 0},
      {"", -1, 0},
      {"<unsupported>\n", -1, 0},
      {nullptr, -1, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Each case uses its own processor number n, so the files do not collide.
    const std::string dir = cpu + std::to_string(n) + "/cpufreq";
    make_dirs(dir);
    if (k.text) write_file(dir + "/scaling_cur_freq", k.text);
    // mhz starts at a value no case produces and is checked only when the call succeeds.
    double mhz = -7;
    EXPECT_EQ(k.result, platform::cpufreq_mhz_in(sys, n, &mhz)) << "cpu" << n;
    if (k.result == 0) {
      EXPECT_DOUBLE_EQ(k.mhz, mhz) << "cpu" << n;
    }
    n++;
  }
  // A directory where the file should be, a processor that does not exist.
  make_dirs(cpu + "20/cpufreq/scaling_cur_freq");
  // A directory named scaling_cur_freq, processor 21 without a directory, and a negative index all
  // return -1.
  double mhz = 0;
  EXPECT_EQ(-1, platform::cpufreq_mhz_in(sys, 20, &mhz));
  EXPECT_EQ(-1, platform::cpufreq_mhz_in(sys, 21, &mhz));
  EXPECT_EQ(-1, platform::cpufreq_mhz_in(sys, -1, &mhz));
}

}  // namespace
