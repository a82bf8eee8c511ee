// Codec loading inside the built plug-in, as a host uses it: a copy of the module in a folder of
// its own with a fake codec module beside it. Opening a file for video makes the reader create
// its decoder; the module finds the sibling next to its own file and hands it the host object
// the host gave the module.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/siblings/fake_sibling.h"
#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

TEST(CodecLoaderModule, ReaderDecoderComesFromTheSiblingBesideTheModuleWithTheHostHandedOver) {
  const qzvtest::TempDir dir;
  const std::filesystem::path reader(QZV_MODULE_PATH);
  const std::filesystem::path codec = std::filesystem::path(QZV_TEST_SIBLING_DIR) / ("QZJPEG_x64" + reader.extension().string());
  const std::filesystem::path readerCopy = std::filesystem::path(dir.Path()) / reader.filename();
  const std::filesystem::path codecCopy = std::filesystem::path(dir.Path()) / codec.filename();
  std::filesystem::copy_file(reader, readerCopy);
  std::filesystem::copy_file(codec, codecCopy);

  // The fake codec copy, loaded here first to read its record (the module loads the same file).
  qzvtest::LoadedModule sibling(codecCopy.string());
  sibling.KeepLoaded();  // both modules stay loaded for the rest of the process
  ASSERT_TRUE(sibling.Loaded()) << codecCopy.string();
  const auto control = sibling.Proc<PFN_FakeSiblingGetControl>("FakeSiblingGetControl");
  ASSERT_NE(control, nullptr);
  control(true);

  qzvtest::LoadedModule module(readerCopy.string());
  module.KeepLoaded();
  ASSERT_TRUE(module.Loaded()) << readerCopy.string();
  ASSERT_NE(module.setHost, nullptr);
  ASSERT_NE(module.getClassObject, nullptr);

  qzvtest::FakeHost host;
  ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
  const std::string file = dir.Write("codec.qzv", qzvtest::BuildCapture(qzvtest::InterleavedCapture(3, false)).bytes);
  {
    ComPtr<IQZVideoStream> stream;
    ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, stream.PutVoid()), S_OK);
    const LONG hostRefs = host.RefCount();
    EXPECT_EQ(stream->Init(file.c_str(), nullptr, 0), S_OK);

    const FakeSiblingControl& made = *control(false);
    EXPECT_EQ(made.getClassObjectCalls, 1);
    EXPECT_TRUE(made.clsid == CLSID_QZJpegCodec);
    EXPECT_TRUE(made.factoryIid == IID_IClassFactory);
    EXPECT_EQ(made.createInstanceCalls, 1);
    EXPECT_TRUE(made.objectIid == IID_IJpegDecoder);
    EXPECT_EQ(made.setAllocatorCalls, 1) << "the reader took the decoder";
    EXPECT_EQ(made.factoryRefs, 0);
    ASSERT_EQ(made.setHostCalls, 1);
    EXPECT_EQ(made.host, static_cast<IUnknown*>(&host)) << "the host object the module was given";
    EXPECT_EQ(made.hostRefsSeen, static_cast<ULONG>(hostRefs + 1)) << "with a reference for the call";
    EXPECT_EQ(host.RefCount(), hostRefs) << "and that reference given back";

    EXPECT_EQ(stream->Exit(), S_OK);
  }
  EXPECT_EQ(control(false)->liveObjects, 0) << "the decoder goes with the reader";
  ASSERT_EQ(module.setHost(nullptr, nullptr), S_OK);
  EXPECT_EQ(host.RefCount(), 0);
}

// A host that loads the plug-in by a relative name and then changes its working folder: the codec
// still comes from beside the plug-in's own file, never from a folder of the same name under the
// new working folder.
TEST(CodecLoaderModule, AfterARelativeLoadAndAFolderChangeTheSiblingStillComesFromBesideTheModule) {
  namespace fs = std::filesystem;
  const qzvtest::TempDir dir;
  const fs::path root = fs::absolute(dir.Path());
  const fs::path reader(QZV_MODULE_PATH);
  const fs::path codec = fs::path(QZV_TEST_SIBLING_DIR) / ("QZJPEG_x64" + reader.extension().string());
  // root/real: what the host loads. root/elsewhere/real: the same names below the folder it moves to.
  for (const fs::path& folder : {root / "real", root / "elsewhere" / "real"}) {
    fs::create_directories(folder);
    fs::copy_file(reader, folder / reader.filename());
    fs::copy_file(codec, folder / codec.filename());
  }
  const auto controlOf = [&](const fs::path& folder) {
    // Stays loaded for the rest of the process; held where the leak checker sees it.
    static auto* const kept = new std::vector<qzvtest::LoadedModule*>;
    kept->push_back(new qzvtest::LoadedModule((folder / codec.filename()).string()));
    qzvtest::LoadedModule* sibling = kept->back();
    sibling->KeepLoaded();
    EXPECT_TRUE(sibling->Loaded());
    const auto control = sibling->Proc<PFN_FakeSiblingGetControl>("FakeSiblingGetControl");
    if (control) control(true);
    return control;
  };
  const auto genuine = controlOf(root / "real");
  const auto planted = controlOf(root / "elsewhere" / "real");
  ASSERT_NE(genuine, nullptr);
  ASSERT_NE(planted, nullptr);
  const std::string file = dir.Write("codec.qzv", qzvtest::BuildCapture(qzvtest::InterleavedCapture(3, false)).bytes);

  const fs::path before = fs::current_path();
  fs::current_path(root);
  qzvtest::LoadedModule module((fs::path("real") / reader.filename()).string());
  module.KeepLoaded();
  fs::current_path(root / "elsewhere");
  if (module.Loaded()) {
    qzvtest::FakeHost host;
    module.setHost(&host, nullptr);
    ComPtr<IQZVideoStream> stream;
    if (module.CreateReader(IID_IQZVideoStream, stream.PutVoid()) == S_OK) {
      stream->Init(file.c_str(), nullptr, 0);
      stream->Exit();
    }
    stream.Reset();
    module.setHost(nullptr, nullptr);
  }
  fs::current_path(before);

  ASSERT_TRUE(module.Loaded());
  EXPECT_EQ(planted(false)->getClassObjectCalls, 0) << "a module below the new working folder was loaded";
  EXPECT_EQ(genuine(false)->getClassObjectCalls, 1) << "the codec beside the plug-in";
}

}  // namespace
