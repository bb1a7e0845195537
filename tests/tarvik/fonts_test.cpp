// The fonts that Tarvik's Chinese texts are drawn in, as the Wine prefix
// that scripts/wine-prefix makes resolves them: the dialogs' "MS Shell Dlg",
// the values' "黑体", and the caption and menu fonts of the system (the about
// box's caption, the system menu's about item). Each must have a glyph for
// every Chinese character of the program; a font without them draws boxes.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Every Chinese character (and full-width comma) in Tarvik's resources and
// texts: the about box, its caption and button, and the system menu's item.
const wchar_t kTexts[] = L"关于 Tarvik，1.0 版 显卡硬件检测工具 确定";

// The characters of kTexts that the font named by lf lacks.
std::wstring missingGlyphs(const LOGFONTW &lf, std::wstring *face) {
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t name[LF_FACESIZE] = {0};
    GetTextFaceW(dc, LF_FACESIZE, name);
    *face = name;
    std::wstring text = kTexts;
    std::vector<WORD> glyphs(text.size());
    std::wstring missing;
    if (GetGlyphIndicesW(dc, text.c_str(), (int)text.size(), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) ==
        GDI_ERROR) {
        missing = text;
    } else {
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] > 0x7f && glyphs[i] == 0xffff) missing += text[i];
    }
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return missing;
}

LOGFONTW named(const wchar_t *face) {
    LOGFONTW lf = {};
    lf.lfHeight = -12;
    lf.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
    return lf;
}

std::string narrow(const std::wstring &w) {
    std::string out;
    for (wchar_t c : w) {
        char buffer[8];
        int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, buffer, sizeof buffer, nullptr, nullptr);
        out.append(buffer, n > 0 ? n : 0);
    }
    return out;
}

TEST(ChineseFonts, TheDialogAndValueFontsHaveEveryGlyph) {
    for (const wchar_t *face : {L"MS Shell Dlg", L"黑体"}) {
        std::wstring resolved;
        std::wstring missing = missingGlyphs(named(face), &resolved);
        EXPECT_TRUE(missing.empty()) << narrow(face) << " (as " << narrow(resolved) << ") lacks \"" << narrow(missing)
                                     << "\"";
        // The prefix maps the face itself (it keeps its name), so the font
        // does not depend on whatever Wine picks as the nearest match.
        EXPECT_EQ(narrow(face), narrow(resolved));
    }
}

TEST(ChineseFonts, TheCaptionAndMenuFontsHaveEveryGlyph) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    const struct {
        const char *what;
        const LOGFONTW &lf;
    } fonts[] = {{"caption", metrics.lfCaptionFont}, {"menu", metrics.lfMenuFont}};
    for (const auto &f : fonts) {
        std::wstring resolved;
        std::wstring missing = missingGlyphs(f.lf, &resolved);
        EXPECT_TRUE(missing.empty()) << f.what << " font " << narrow(f.lf.lfFaceName) << " (as " << narrow(resolved)
                                     << ") lacks \"" << narrow(missing) << "\"";
    }
}

}  // namespace
