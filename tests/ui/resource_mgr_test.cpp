/*
 * Tests for the skin resource manager, run against resources linked into the test executable. On
 * construction it writes its archive resource to Resource.zip in the work folder and unpacks it
 * into images\, unless that folder already holds files or an archive already there can be
 * unpacked. It logs each step through the log reporter that LogCapture catches. GetImage decodes a
 * file on first request, hands back the same object after that and counts holders, so ReleaseImage
 * frees it when the last one lets go. StartPreparingSkin does the unpacking ahead on a worker
 * whose log lines appear only when CreateResourceManager takes the result.
 */
#include "ui/resource_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace Gdiplus::DllExports;

namespace {

// kStarts opens every construction and kExtracted follows unpacking from the resource; kNotAll
// comes when the indexed image count is not 84, and kEmpty when the images folder holds none.
const LogLine kStarts{4, "0002", "0001", ""};
const LogLine kExtracted{4, "0002", "0002", ""};
const LogLine kNotAll{2, "0001", "0003", "ResNotAll"};
const LogLine kEmpty{2, "0001", "0003", "ResEmpty"};
// Failures name their step: Extraction for steps while making the images folder, Lookup for failed
// image requests.
LogLine Extraction(const char* step) { return LogLine{2, "0001", "0002", step}; }
LogLine Lookup(const char* step) { return LogLine{2, "0001", "0003", step}; }

// The module is the test executable, so resource ids refer to resources linked into it.
ResourceManagerSetup SetupIn(const ScratchFolder& work, int resourceId) {
  ResourceManagerSetup setup;
  setup.module = ::GetModuleHandleW(nullptr);
  setup.resourceId = resourceId;
  setup.workFolder = work.Path();
  return setup;
}

// ImageNames is compared with a code-unit sort: Zebra.png comes before apple.png because 'Z' is
// below 'a'.
std::vector<std::wstring> SortedNames(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::wstring> TestSkinNames() {
  std::vector<std::wstring> names;
  for (const SkinImage& image : TestSkinImages()) names.push_back(image.name);
  return SortedNames(names);
}

// The ASSERT on null ends only this helper; the name, copied unit by unit into a std::string,
// labels any failure.
void ExpectSize(GpImage* image, int width, int height, const std::wstring& name) {
  ASSERT_NE(image, nullptr) << std::string(name.begin(), name.end());
  UINT w = 0, h = 0;
  GdipGetImageWidth(image, &w);
  GdipGetImageHeight(image, &h);
  EXPECT_EQ(static_cast<int>(w), width) << std::string(name.begin(), name.end());
  EXPECT_EQ(static_cast<int>(h), height) << std::string(name.begin(), name.end());
}

// The 84 images of the real skin with their sizes; one button's state images share a size.
[[maybe_unused]] std::vector<SkinImage> RealSkinImages() {
  struct Group {
    const wchar_t* stem;
    std::vector<const wchar_t*> suffixes;
    int width, height;
  };
  const std::vector<const wchar_t*> one = {L""};
  const std::vector<const wchar_t*> three = {L"_normal", L"_hover", L"_click"};
  const std::vector<const wchar_t*> four = {L"_normal", L"_hover", L"_click", L"_disable"};
  const std::vector<Group> groups = {
      {L"main_bg", one, 610, 410},
      {L"main_btn_install", four, 164, 46},
      {L"main_checkbox", {L"_select", L"_deselect"}, 20, 20},
      {L"main_word_custom", four, 87, 15},
      {L"main_word_error", one, 184, 14},
      {L"main_word_read", one, 98, 15},
      {L"main_word_user", three, 84, 17},
      {L"custom_bg", one, 610, 410},
      {L"custom_btn_back", three, 36, 15},
      {L"custom_btn_browse", three, 80, 30},
      {L"custom_btn_install", four, 164, 46},
      {L"custom_checkbox", {L"_select", L"_deselect"}, 16, 16},
      {L"custom_input_path", one, 400, 30},
      {L"custom_word_available", one, 55, 13},
      {L"custom_word_error", one, 244, 14},
      {L"custom_word_experience", one, 155, 13},
      {L"custom_word_other", one, 55, 12},
      {L"custom_word_path", one, 64, 15},
      {L"custom_word_required", one, 55, 13},
      {L"custom_word_title", one, 118, 25},
      {L"loading_bg", one, 610, 410},
      {L"loading_loadingbar", {L"_active", L"_normal"}, 500, 8},
      {L"loading_loadingbar_mask", one, 8, 8},
      {L"loading_word_hide", three, 55, 14},
      {L"loading_word_schedule", one, 148, 15},
      {L"success_bg", one, 610, 410},
      {L"success_btn_experience", three, 164, 46},
      {L"error_bg", one, 610, 410},
      {L"error_btn_cancel", three, 80, 30},
      {L"error_btn_immediately", three, 80, 30},
      {L"error_btn_later", three, 80, 30},
      {L"error_btn_yes", three, 80, 30},
      {L"error_word_check", one, 265, 41},
      {L"error_word_download", one, 336, 41},
      {L"error_word_install", one, 329, 65},
      {L"inquire_bg", one, 610, 410},
      {L"inquire_btn_cancel", three, 80, 30},
      {L"inquire_btn_yes", three, 80, 30},
      {L"inquire_word_close", one, 265, 41},
      {L"inquire_word_repeat", one, 278, 65},
      {L"install_btn_install", three, 80, 30},
      {L"open_btn_install", three, 80, 30},
      {L"reminder_bg", one, 474, 254},
      {L"global_btn_close", three, 12, 12},
  };
  std::vector<SkinImage> images;
  // Each group expands into one file per suffix, all of the group's size: main_btn_install gives
  // four files, _normal to _disable, of 164 by 46.
  for (const Group& group : groups) {
    for (const wchar_t* suffix : group.suffixes) {
      images.push_back(SkinImage{std::wstring(group.stem) + suffix + L".png", group.width, group.height});
    }
  }
  return images;
}

}  // namespace

// Nothing is in the folder, so the resource is written out byte for byte and unpacked; the test
// skin has 9 images, so kNotAll comes between the start and extraction lines.
TEST(ResourceManager, NewWorkFolderGetsTheArchiveWrittenAndUnpacked) {
  ScratchFolder work;
  LogCapture log;
  CResourceManager manager(SetupIn(work, kTestSkinResource));

  EXPECT_EQ(ReadFileBytes(work / L"Resource.zip"), ResourceBytes(kTestSkinResource));
  EXPECT_EQ(manager.ImageNames(), TestSkinNames());
  for (const SkinImage& image : TestSkinImages()) {
    EXPECT_TRUE(IsFileExist(work / L"images\\" + image.name));
    ExpectSize(manager.GetImage(image.name.c_str()), image.width, image.height, image.name);
  }
  // A skin of other than 84 files is logged but served.
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kNotAll, kExtracted}));
}

TEST(ResourceManager, FilesPreparedAheadOnAWorkerAreReportedInOrderByTheFactory) {
  ScratchFolder work;
  LogCapture log;
  // b and Zebra are name prefixes to decode ahead: b covers bg.png and the four btn_ images, Zebra
  // covers Zebra.png, and apple.png and the check_ images are left.
  StartPreparingSkin(SetupIn(work, kTestSkinResource), {L"b", L"Zebra"});
  // The worker unpacks on its own; what it has to say waits for the manager.
  for (int i = 0; i < 500 && !IsFileExist(work / L"images\\Zebra.png"); ++i) ::Sleep(10);
  ::Sleep(50);
  EXPECT_TRUE(log.Take().empty());
  // The factory takes over the worker's result and only now passes on its held log lines.
  IResourceMgr* prepared = CreateResourceManager();
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kNotAll, kExtracted}));
  auto* manager = static_cast<CResourceManager*>(prepared);
  EXPECT_EQ(manager->ImageNames(), TestSkinNames());
  // The pictures named for decoding ahead are decoded already; the page takes some, and what it
  // did not take is dropped.
  for (const SkinImage& image : TestSkinImages()) {
    const bool ahead = image.name[0] == L'b' || image.name.compare(0, 5, L"Zebra") == 0;
    EXPECT_EQ(manager->IsDecoded(image.name.c_str()), ahead) << static_cast<int>(image.name[0]);
  }
  ExpectSize(prepared->GetImage(L"bg.png"), 400, 300, L"bg.png");
  // Only bg.png is held through a GetImage call, so dropping the unheld images undecodes the other
  // prepared ones.
  prepared->DropUnheldImages();
  EXPECT_TRUE(manager->IsDecoded(L"bg.png"));
  EXPECT_FALSE(manager->IsDecoded(L"btn_hover.png"));
  EXPECT_FALSE(manager->IsDecoded(L"Zebra.png"));
  // Dropped images decode again on request, without any log line.
  for (const SkinImage& image : TestSkinImages()) {
    ExpectSize(prepared->GetImage(image.name.c_str()), image.width, image.height, image.name);
  }
  EXPECT_TRUE(log.Take().empty());
  prepared->Release();

  // A folder that cannot be made fails the factory as it fails the constructor.
  ScratchFolder base;
  WriteFileBytes(base / L"file", "a file where the work folder should be");
  ResourceManagerSetup broken = SetupIn(base, kTestSkinResource);
  // The work folder sits under an existing file, so no folder can be made there, and only the
  // start line is logged.
  broken.workFolder = base / L"file\\";
  StartPreparingSkin(broken, {L"b"});
  EXPECT_EQ(CreateResourceManager(), nullptr);
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts}));
}

TEST(ResourceManager, TheInstallersOwnSkinFromTheFactory) {
  LogCapture log;
  const ResourceManagerSetup setup = DefaultResourceManagerSetup();
  EXPECT_EQ(setup.module, ::GetModuleHandleW(nullptr));
  EXPECT_EQ(setup.resourceId, 103);
  ASSERT_FALSE(GetWorkFolder().empty());
  EXPECT_EQ(setup.workFolder, GetWorkFolder());

  // The manager is given back through Release rather than delete, done by the unique_ptr's
  // deleter.
  std::unique_ptr<IResourceMgr, void (*)(IResourceMgr*)> manager(CreateResourceManager(),
                                                                  [](IResourceMgr* m) { m->Release(); });
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ReadFileBytes(GetWorkFolder() + L"Resource.zip"), ResourceBytes(kSkinResourceId));
#ifdef TALVO_TEST_REAL_SKIN
  const std::vector<SkinImage> expected = RealSkinImages();
  ASSERT_EQ(expected.size(), kSkinImageCount);
  // Only the 1x set is unpacked at the start; each larger set when a picture of it is first asked
  // for. Each picture comes again in the 1.5x and 2x sets, as large as the renderer made it (it
  // rounds a half pixel up).
  EXPECT_EQ(static_cast<CResourceManager*>(manager.get())->ImageNames().size(), kSkinImageCount);
  for (const SkinImage& image : expected) {
    ExpectSize(manager->GetImage(image.name.c_str()), image.width, image.height, image.name);
    const std::wstring stem = image.name.substr(0, image.name.size() - 4);
    // A half pixel rounds up: a width of 87 gives (261 + 1) / 2 = 131 at 1.5x, while 610 gives
    // exactly 915.
    ExpectSize(manager->GetImage((stem + L"@1.5x.png").c_str()), (image.width * 3 + 1) / 2, (image.height * 3 + 1) / 2,
               stem + L"@1.5x.png");
    ExpectSize(manager->GetImage((stem + L"@2x.png").c_str()), image.width * 2, image.height * 2, stem + L"@2x.png");
  }
  // Once every set has been asked for: 3 times 84 names.
  EXPECT_EQ(static_cast<CResourceManager*>(manager.get())->ImageNames().size(), 3 * kSkinImageCount);
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kExtracted}));
#else
  EXPECT_EQ(static_cast<CResourceManager*>(manager.get())->ImageNames(), TestSkinNames());
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kNotAll, kExtracted}));
  // The skip comes after the test-skin checks, which still run.
  GTEST_SKIP() << "built without the real skin; the small test skin stood in for it";
#endif
}

// With an archive and an empty images folder present, the manager unpacks the archive it finds
// instead of writing its resource.
TEST(ResourceManager, EmptyImagesFolderBesideAnArchiveIsUnpackedAgainWithoutTheResource) {
  ScratchFolder work;
  ASSERT_TRUE(CreateFolderChain(work / L"images"));
  WriteZip(work / L"Resource.zip", {{"one.png", MakePng(3, 2, 0xFF112233)}, {"two.png", MakePng(5, 4, 0x80FF0000)}});
  const std::string archive = ReadFileBytes(work / L"Resource.zip");

  LogCapture log;
  CResourceManager manager(SetupIn(work, kTestSkinResource));
  EXPECT_EQ(ReadFileBytes(work / L"Resource.zip"), archive);  // not replaced by the resource
  EXPECT_EQ(manager.ImageNames(), (std::vector<std::wstring>{L"one.png", L"two.png"}));
  ExpectSize(manager.GetImage(L"two.png"), 5, 4, L"two.png");
  // The empty folder is indexed first, then again once unpacked.
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kNotAll, kEmpty, kNotAll}));
}

// 84 is the count that silences kNotAll: 83 files log it, 84 do not; in both cases no archive is
// written and the folder's files are served as they are.
TEST(ResourceManager, AFilledImagesFolderIsServedAsItIs) {
  struct Case {
    int files;
    std::vector<LogLine> log;
  };
  const std::string png = MakePng(2, 3, 0xFF00FF00);
  for (const Case& c : {Case{83, {kStarts, kNotAll}}, Case{84, {kStarts}}}) {
    SCOPED_TRACE(c.files);
    ScratchFolder work;
    ASSERT_TRUE(CreateFolderChain(work / L"images"));
    std::vector<std::wstring> names;
    for (int i = 0; i < c.files; ++i) {
      names.push_back(L"image" + std::to_wstring(i) + L".png");
      WriteFileBytes(work / L"images\\" + names.back(), png);
    }
    LogCapture log;
    CResourceManager manager(SetupIn(work, kTestSkinResource));
    EXPECT_FALSE(IsFileExist(work / L"Resource.zip"));
    EXPECT_EQ(manager.ImageNames(), SortedNames(names));
    for (const std::wstring& name : names) ExpectSize(manager.GetImage(name.c_str()), 2, 3, name);
    EXPECT_EQ(log.Take(), c.log);
  }
}

// Each case ends with no images, and a later GetImage logs a lookup failure.
TEST(ResourceManager, FailuresAreLoggedWithTheirStepAndLeaveNoImages) {
  struct Case {
    const char* what;
    int resource;
    void (*prepare)(const ScratchFolder&);
    std::vector<LogLine> log;
  };
  // An empty existing archive fails to unpack, so the manager falls back to the resource, which is
  // missing; an empty images folder is logged as empty before the same fallback.
  const Case cases[] = {
      {"no resource", kMissingResource, nullptr, {kStarts, Extraction("FindRes")}},
      {"empty resource", kEmptyResource, nullptr, {kStarts, Extraction("GetSize")}},
      {"resource is no archive", kNotZipResource, nullptr, {kStarts, Extraction("Decompression")}},
      {"archive cannot be written",
       kTestSkinResource,
       [](const ScratchFolder& work) { ASSERT_TRUE(CreateFolderChain(work / L"Resource.zip")); },
       {kStarts, Extraction("SeparateRes")}},
      {"existing archive holds nothing",
       kMissingResource,
       [](const ScratchFolder& work) { WriteZip(work / L"Resource.zip", {}); },
       {kStarts, Extraction("Decompression"), Extraction("FindRes")}},
      {"existing images folder is empty",
       kMissingResource,
       [](const ScratchFolder& work) { ASSERT_TRUE(CreateFolderChain(work / L"images")); },
       {kStarts, kNotAll, kEmpty, Extraction("FindRes")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder work;
    if (c.prepare) c.prepare(work);
    LogCapture log;
    CResourceManager manager(SetupIn(work, c.resource));
    EXPECT_TRUE(manager.ImageNames().empty());
    EXPECT_EQ(log.Take(), c.log);
    EXPECT_EQ(manager.GetImage(L"bg.png"), nullptr);
    EXPECT_EQ(log.Take(), std::vector<LogLine>{Lookup("GetImage")});
  }
}

TEST(ResourceManager, WithoutAWorkFolderThePathsAreRelative) {
  ScratchFolder cwd;
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  // The current directory becomes a scratch folder and is restored before the checks.
  ASSERT_TRUE(::SetCurrentDirectoryW(cwd.Path().c_str()));
  LogCapture log;
  {
    // No workFolder: Resource.zip and images land in the current directory, and a GetMaxPath step
    // is logged on the way; the block ends the manager while that directory is still current.
    ResourceManagerSetup setup;
    setup.module = ::GetModuleHandleW(nullptr);
    setup.resourceId = kTestSkinResource;
    CResourceManager manager(setup);
    EXPECT_NE(manager.GetImage(L"bg.png"), nullptr);
  }
  ::SetCurrentDirectoryW(previous);
  EXPECT_TRUE(IsFileExist(cwd / L"Resource.zip"));
  EXPECT_TRUE(IsFileExist(cwd / L"images\\bg.png"));
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, LogLine{2, "0001", "0001", "GetMaxPath"}, kNotAll, kExtracted}));
}

// The constructor throws the C string shown rather than an exception object, and the factory
// overload taking a setup returns null instead; each attempt logs only its start.
TEST(ResourceManager, AnImagesFolderThatCannotBeMadeFailsConstruction) {
  ScratchFolder base;
  WriteFileBytes(base / L"file", "a file where the work folder should be");
  ResourceManagerSetup setup;
  setup.module = ::GetModuleHandleW(nullptr);
  setup.resourceId = kTestSkinResource;
  setup.workFolder = base / L"file\\";
  LogCapture log;

  const char* thrown = nullptr;
  try {
    CResourceManager manager(setup);
  } catch (const char* text) {
    thrown = text;
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "make dir failed");
  EXPECT_EQ(CreateResourceManager(setup), nullptr);
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{kStarts, kStarts}));
}

TEST(ResourceManager, LooksNamesUpExactlyAndLoadsEachImageOnce) {
  ScratchFolder work;
  ASSERT_TRUE(CreateFolderChain(work / L"images"));
  // Names whose case-insensitive order differs from their code-unit order, prefixes, and a name
  // beyond ASCII: a look-up that sorted or compared otherwise would miss some of them.
  const std::vector<std::wstring> names = {L"B.png", L"a.png", L"a.png.png", L"a_b.png", L"ab.png",
                                           L"Zz.png", L"z.png", L"\u4e2d\u6587.png", L"_x.png"};
  const std::string png = MakePng(4, 4, 0xFF0000FF);
  for (const std::wstring& name : names) WriteFileBytes(work / L"images\\" + name, png);
  // broken.png holds no picture, and gone.png is indexed at construction and then deleted, giving
  // two kinds of load failure.
  WriteFileBytes(work / L"images\\broken.png", "not a picture");
  WriteFileBytes(work / L"images\\gone.png", png);

  CResourceManager manager(SetupIn(work, kTestSkinResource));
  ASSERT_TRUE(DeleteFilePath(work / L"images\\gone.png"));
  LogCapture log;
  // Successful lookups log nothing.
  for (const std::wstring& name : names) EXPECT_NE(manager.GetImage(name.c_str()), nullptr);
  EXPECT_TRUE(log.Take().empty());

  // A second decode would make a second object.
  GpImage* first = manager.GetImage(L"a.png");
  EXPECT_EQ(manager.GetImage(L"a.png"), first);

  // A null name returns null without a log line, while each case-mismatched name logs a failed
  // lookup.
  EXPECT_EQ(manager.GetImage(nullptr), nullptr);
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(manager.GetImage(L"A.png"), nullptr);
  EXPECT_EQ(manager.GetImage(L"b.png"), nullptr);
  EXPECT_EQ(manager.GetImage(L"a.PNG"), nullptr);
  EXPECT_EQ(log.Take(), std::vector<LogLine>(3, Lookup("GetImage")));

  // Every holder gives its image back: the picture is freed, and asked for again it is decoded
  // again; giving back more than was taken, or unknown names, changes nothing.
  for (int holder = 0; holder < 2; ++holder) manager.ReleaseImage(L"a.png");
  EXPECT_TRUE(manager.IsDecoded(L"a.png"));  // three GetImage calls above
  manager.ReleaseImage(L"a.png");
  EXPECT_FALSE(manager.IsDecoded(L"a.png"));
  manager.ReleaseImage(L"a.png");
  manager.ReleaseImage(L"nothing.png");
  manager.ReleaseImage(nullptr);
  // Freed, the image is decoded again from its file on the next request.
  ExpectSize(manager.GetImage(L"a.png"), 4, 4, L"a.png");
  EXPECT_TRUE(manager.IsDecoded(L"a.png"));
  EXPECT_TRUE(log.Take().empty());

  // A file that cannot be loaded is logged at each request, since each request tries again.
  EXPECT_EQ(manager.GetImage(L"gone.png"), nullptr);
  EXPECT_EQ(manager.GetImage(L"gone.png"), nullptr);
  EXPECT_EQ(manager.GetImage(L"broken.png"), nullptr);
  EXPECT_EQ(log.Take(), (std::vector<LogLine>{Lookup("ImagePath"), Lookup("ImagePath"), Lookup("GetImageptr")}));
}
