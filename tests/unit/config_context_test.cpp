#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "config/context.hpp"
#include "config/semver.hpp"

namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

class BuiltinContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new webshell::Context(tovra::generate_context()); }
  static void TearDownTestSuite() { delete context_; }
  static const webshell::Context& context() { return *context_; }
  static webshell::Context* context_;
};
webshell::Context* BuiltinContext::context_ = nullptr;

std::size_t utf8_characters(const std::string& text) {
  return std::ranges::count_if(text, [](unsigned char c) { return (c & 0xC0) != 0x80; });
}

TEST_F(BuiltinContext, ProductValues) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Tovra-materials");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier.size(), 26u);
  EXPECT_TRUE(c.identifier.ends_with(".desktop.materials"));
  EXPECT_EQ(c.frontend_dist, "../dist-stub");
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.dev_url);
  EXPECT_TRUE(c.global_page_api);
  const std::vector<std::string> icons{
      "panels/materials/desktop-icons/32x32.png", "panels/materials/desktop-icons/128x128.png",
      "panels/materials/desktop-icons/128x128@2x.png", "panels/materials/desktop-icons/icon.png",
      "panels/materials/desktop-icons/icon.ico"};
  EXPECT_EQ(c.icons, icons);
}

TEST_F(BuiltinContext, PackageInformation) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, context().product_name);
  EXPECT_EQ(p.version, (webshell::SemVer{.major = 1, .minor = 0, .patch = 0, .pre = "", .build = ""}));
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_EQ(p.authors, "Tovra");
  EXPECT_EQ(p.description, "Tovra desktop standalone \xE2\x80\x94 materials");
  EXPECT_EQ(p.description.size(), 38u);
  EXPECT_EQ(utf8_characters(p.description), 36u);
  EXPECT_EQ(p.program_name, "tovra_materials");
  EXPECT_NE(p.program_name, p.name);
}

TEST_F(BuiltinContext, FrontEndUnpacksToTheEmptyPage) {
  ASSERT_EQ(context().assets.size(), 1u);
  const auto& page = context().assets.at("/index.html");
  EXPECT_EQ(page.mime_type, "text/html");
  auto html = webshell::brotli_unpack(page.brotli);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->size(), 472u);
  EXPECT_TRUE(html->starts_with("<!doctype html>\n<!--"));
  EXPECT_TRUE(html->ends_with("-->\n<html><body></body></html>\n"));
  EXPECT_EQ(html->find("<script"), std::string::npos);

  std::ifstream source(kSourceRoot / "dist-stub/index.html", std::ios::binary);
  EXPECT_EQ(*html, std::string(std::istreambuf_iterator<char>(source), {}));
}

TEST(BrotliUnpack, RefusesDamagedInput) {
  auto packed = tovra::generate_context().assets.at("/index.html").brotli;
  auto truncated = packed;
  truncated.resize(packed.size() / 2);
  EXPECT_FALSE(webshell::brotli_unpack(truncated));
  auto trailing = packed;
  trailing.push_back(0x00);
  EXPECT_FALSE(webshell::brotli_unpack(trailing));
  EXPECT_FALSE(webshell::brotli_unpack({0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(webshell::brotli_unpack({0x3b}), "");  // the empty stream
}

TEST_F(BuiltinContext, WindowIconPixels) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    opaque += icon.rgba[i] == 255;
    clear += icon.rgba[i] == 0;
  }
  EXPECT_EQ(opaque, 952u);
  EXPECT_EQ(clear, 12u);
}

// The compiled-in pixels are the 32x32 file of the icon set, not a stale copy.
TEST_F(BuiltinContext, WindowIconIsThe32PixelFile) {
  g_autoptr(GError) error = nullptr;
  const auto file = kSourceRoot / "panels/materials/desktop-icons/32x32.png";
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto& rgba = context().default_window_icon.rgba;
  for (int y = 0; y < 32; ++y)
    ASSERT_TRUE(std::equal(rgba.begin() + y * 128, rgba.begin() + (y + 1) * 128, pixels + y * stride)) << "row " << y;
}

TEST(IconFiles, SizesOfTheSet) {
  const std::pair<const char*, int> files[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
  for (const auto& [name, side] : files) {
    int width = 0, height = 0;
    const auto path = kSourceRoot / "panels/materials/desktop-icons" / name;
    ASSERT_NE(gdk_pixbuf_get_file_info(path.c_str(), &width, &height), nullptr) << name;
    EXPECT_EQ(width, side) << name;
    EXPECT_EQ(height, side) << name;
  }

  std::ifstream ico(kSourceRoot / "panels/materials/desktop-icons/icon.ico", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(ico), {}};
  ASSERT_GE(bytes.size(), 6u);
  ASSERT_EQ(bytes[2] | bytes[3] << 8, 1);  // icon resource
  const int count = bytes[4] | bytes[5] << 8;
  ASSERT_GE(bytes.size(), 6u + 16u * count);
  std::vector<int> sides;
  for (int i = 0; i < count; ++i) sides.push_back(bytes[6 + 16 * i] == 0 ? 256 : bytes[6 + 16 * i]);
  EXPECT_NE(std::ranges::find(sides, 32), sides.end());
  EXPECT_NE(std::ranges::find(sides, 256), sides.end());
}

// The desktop's own image reader picks the largest entry; it must read as the 256 image.
TEST(IconFiles, IcoReadsAsThe256Image) {
  const auto folder = kSourceRoot / "panels/materials/desktop-icons";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) ico = gdk_pixbuf_new_from_file((folder / "icon.ico").c_str(), &error);
  ASSERT_NE(ico, nullptr) << (error ? error->message : "");
  g_autoptr(GdkPixbuf) png = gdk_pixbuf_new_from_file((folder / "128x128@2x.png").c_str(), &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(ico), 256);
  ASSERT_EQ(gdk_pixbuf_get_height(ico), 256);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(ico));
  const int ico_stride = gdk_pixbuf_get_rowstride(ico), png_stride = gdk_pixbuf_get_rowstride(png);
  for (int y = 0; y < 256; ++y)
    ASSERT_TRUE(std::equal(gdk_pixbuf_read_pixels(ico) + y * ico_stride,
                           gdk_pixbuf_read_pixels(ico) + y * ico_stride + 256 * 4,
                           gdk_pixbuf_read_pixels(png) + y * png_stride))
        << "row " << y;
}

TEST(SemVer, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    webshell::SemVer value;
  };
  const Case cases[] = {
      {"1.0.0", true, {1, 0, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0+meta-data", true, {1, 0, 0, "", "meta-data"}},
      {"1.0", false, {}},
      {"1.0.0.14", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-rc..1", false, {}},
      {"1.0.x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto v = tovra::parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

}  // namespace
