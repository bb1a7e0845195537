// The application object and the main dialog run in this process: what
// InitInstance and OnInitDialog set up, how the selection reaches the combo
// box, and that the card list is gone whichever way the dialog ends. No
// driver is within reach of this program, so both probes answer no.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "registry_layout.h"
#include "tarvikapp.h"
#include "tarvikdlg.h"

using layout::Layout;

namespace {

// Dialog tests write display cards into the registry, then open the real dialog and inspect it
// from a timer callback while its modal loop runs. The check to perform travels through the shared
// g_during, so it must be set and the timer started before the dialog is opened. What remains
// after the loop returns is checked outside the callback. The locals that the callbacks capture by
// reference stay alive because the modal call does not return before the dialog has ended.
const uint64_t GiB = 1ull << 30;

// The count of 2 goes with entries 1 and 0. Only the 8-byte memory size is given; the 4-byte one
// stays 0.
Layout twoCards() {
    Layout l;
    l.service("nvlddmkm", "Video").count("nvlddmkm", 2);
    l.card("nvlddmkm", 1, "PCI\\VEN_10DE&DEV_1C03\\1", "{11111111-0000-4000-8000-000000000001}",
           "NVIDIA GeForce GTX 1060 6GB", "27.21.14.5671", 6 * GiB, 0);
    l.card("nvlddmkm", 0, "PCI\\VEN_10DE&DEV_1C03\\2", "{11111111-0000-4000-8000-000000000002}",
           "NVIDIA GeForce GTX 1060 3GB", "27.21.14.5671", 3 * GiB, 0);
    return l;
}

// Runs `during` inside the modal loop of the dialog, once the dialog is up
// and its queue is empty (a thread timer is dispatched only then). `during`
// must end the dialog.
std::function<void(HWND)> g_during;

VOID CALLBACK onTimer(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer without a window is known only by the id Windows assigned, which arrives here as a
    // parameter. It repeats until killed, so it goes first: a check that pumps messages would
    // otherwise be entered again.
    KillTimer(nullptr, id);
    HWND dialog = FindWindowA(nullptr, "Graphics Card Hardware Detection Tool");
    g_during(dialog);
}

INT_PTR runModal(CDialog &dlg, std::function<void(HWND)> during) {
    g_during = std::move(during);
    // The timer belongs to the thread, not to a window, so it can be started before the dialog
    // exists.
    SetTimer(nullptr, 0, 10, &onTimer);
    return dlg.DoModal();
}

int listLength(const GraphicsCardInfo *p) {
    int n = 0;
    for (; p; p = p->next) ++n;
    return n;
}

// Looks the item up by position. The buffer starts zeroed, so a failed call yields an empty
// string.
std::string menuText(HMENU menu, int position) {
    char text[256] = {0};
    MENUITEMINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = text;
    info.cch = sizeof text;
    GetMenuItemInfoA(menu, position, TRUE, &info);
    return text;
}

class DialogInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is written to HKEY_LOCAL_MACHINE; a fatal failure in SetUp also
        // skips the test body.
        ASSERT_TRUE(scratch_.ok());
        std::string failed;
        ASSERT_TRUE(twoCards().apply(HKEY_LOCAL_MACHINE, &failed)) << failed;
    }
    layout::ScratchMachineKey scratch_{"dialog"};
};

TEST_F(DialogInProcess, InitDialogSetsUpMenuIconsComboAndCaption) {
    CTarvikDlg dlg;
    ASSERT_NE(dlg.m_hIcon, nullptr);
    bool ran = false;
    INT_PTR result = runModal(dlg, [&](HWND h) {
        ran = true;
        EXPECT_EQ(h, dlg.m_hWnd);
        char caption[128] = {0};
        GetWindowTextA(h, caption, sizeof caption);
        EXPECT_STREQ(caption, "Graphics Card Hardware Detection Tool");

        // FALSE fetches the menu as the dialog changed it; TRUE would reset it to the default and
        // drop the added items.
        HMENU menu = GetSystemMenu(h, FALSE);
        int n = GetMenuItemCount(menu);
        ASSERT_GE(n, 2);
        // Windows uses the low four bits of a system command itself, so an id has to leave them
        // zero, as 0x0010 does.
        EXPECT_EQ(GetMenuItemID(menu, n - 1), 0x0010u);
        EXPECT_EQ(menuText(menu, n - 1), "关于 Tarvik(&A)...");
        MENUITEMINFOA sep = {};
        sep.cbSize = sizeof sep;
        sep.fMask = MIIM_FTYPE;
        GetMenuItemInfoA(menu, n - 2, TRUE, &sep);
        EXPECT_TRUE(sep.fType & MFT_SEPARATOR);

        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(h, WM_GETICON, ICON_BIG, 0)), dlg.m_hIcon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(h, WM_GETICON, ICON_SMALL, 0)), dlg.m_hIcon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(h, WM_QUERYDRAGICON, 0, 0)), dlg.m_hIcon);

        HWND combo = GetDlgItem(h, 1000);
        // The permanent map holds only handles attached to a C++ object, so this shows that the
        // member really took over the control and is no temporary wrapper.
        EXPECT_EQ(CWnd::FromHandlePermanent(combo), &dlg.m_cbGraphicsCard);
        EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 2);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(dlg.m_cbGraphicsCard.m_nCurSel, 0);
        EXPECT_EQ(listLength(dlg.m_pCardList), 2);
        RECT comboRect;
        GetWindowRect(combo, &comboRect);
        // Windows answers with the larger of the set minimum and the box's own width: a box 80
        // pixels wide gives 100, one of 240 gives 240.
        EXPECT_EQ(SendMessageA(combo, CB_GETDROPPEDWIDTH, 0, 0), std::max<LRESULT>(100, comboRect.right - comboRect.left))
            << "the list is at least 100 pixels wide";
        // No driver here: neither probe says yes.
        EXPECT_FALSE(dlg.m_bSupportEncode);
        EXPECT_FALSE(dlg.m_bSupportDecode);
        // Posted, so this callback returns before the dialog begins to close.
        PostMessageA(h, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, IDCANCEL);
    // dlg is still in scope, so the list was released by the end of the dialog and not by the
    // destructor.
    EXPECT_EQ(dlg.m_pCardList, nullptr);
}

struct Ending {
    const char *title;
    std::function<void(HWND)> end;
    INT_PTR result;
};

void PrintTo(const Ending &e, std::ostream *os) { *os << e.title; }

// The key must be posted: the modal loop turns Escape and Enter into commands only for messages it
// takes from the queue, and a sent key would bypass it.
void pressKey(HWND dialog, WPARAM key) {
    // The key goes where the keyboard is: the edit field of the combo box.
    HWND target = GetFocus();
    PostMessageA(target ? target : dialog, WM_KEYDOWN, key, 1);
}

const Ending kEndings[] = {
    {"Escape", [](HWND h) { pressKey(h, VK_ESCAPE); }, IDCANCEL},
    {"Enter", [](HWND h) { pressKey(h, VK_RETURN); }, IDOK},
    {"CloseMessage", [](HWND h) { PostMessageA(h, WM_CLOSE, 0, 0); }, IDCANCEL},
    {"CloseCommand", [](HWND h) { PostMessageA(h, WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL},
};

class DialogEnding : public DialogInProcess, public ::testing::WithParamInterface<Ending> {};

TEST_P(DialogEnding, CardListIsFreed) {
    CTarvikDlg dlg;
    // -1 tells a callback that never ran from an empty list, which would give 0.
    int before = -1;
    INT_PTR result = runModal(dlg, [&](HWND h) {
        before = listLength(dlg.m_pCardList);
        GetParam().end(h);
    });
    EXPECT_EQ(before, 2);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(dlg.m_pCardList, nullptr);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_EQ(dlg.m_cbGraphicsCard.m_hWnd, nullptr);
}

// The titles become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Ways, DialogEnding, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.title); });

TEST_F(DialogInProcess, SelectionChangeReachesTheComboAndInvalidatesTheDialog) {
    CTarvikDlg dlg;
    runModal(dlg, [&](HWND h) {
        HWND combo = GetDlgItem(h, 1000);
        RECT client;
        GetClientRect(h, &client);
        // The steps build on each other. After the second, the stored selection is -1; the next
        // two move the control to 0 but send other notifications, so -1 must survive until the
        // last step stores 0.
        struct Step {
            int select;
            UINT code;
            int expected;
            bool repaint;
        } steps[] = {
            {1, CBN_SELCHANGE, 1, true},
            {-1, CBN_SELCHANGE, -1, true},
            {0, CBN_EDITCHANGE, -1, false},  // only a selection change counts
            {0, CBN_SELENDOK, -1, false},
            {0, CBN_SELCHANGE, 0, true},
        };
        for (const Step &s : steps) {
            // Setting the selection by message makes the combo box send no notification, hence the
            // WM_COMMAND below.
            SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(s.select), 0);
            // Empties the update region, so whatever is pending afterwards comes from this
            // notification alone. No message is pumped in between that could paint it away.
            ValidateRect(h, nullptr);
            SendMessageA(h, WM_COMMAND, MAKEWPARAM(1000, s.code), reinterpret_cast<LPARAM>(combo));
            EXPECT_EQ(dlg.m_cbGraphicsCard.m_nCurSel, s.expected) << "notification " << s.code;
            RECT update = {};
            BOOL pending = GetUpdateRect(h, &update, FALSE);
            EXPECT_EQ(pending != FALSE, s.repaint) << "notification " << s.code;
            if (s.repaint) {
                EXPECT_TRUE(EqualRect(&update, &client)) << "the whole client area";
            }
        }
        PostMessageA(h, WM_CLOSE, 0, 0);
    });
}

TEST_F(DialogInProcess, OpenListShowsFiveCardsAtATime) {
    Layout more;
    for (int i = 0; i < 5; ++i) {
        std::string svc = "more" + std::to_string(i);
        more.service(svc, "Video").count(svc, 1);
        more.card(svc, 0, "PCI\\VEN_1002&DEV_67DF\\" + std::to_string(i), "{22222222-0000-4000-8000-00000000000" + std::to_string(i) + "}",
                  "Radeon RX 580 #" + std::to_string(i), "1", 8 * GiB, 0);
    }
    // These five come on top of the two from SetUp, which makes seven: more than the open list may
    // show at once.
    ASSERT_TRUE(more.apply(HKEY_LOCAL_MACHINE));
    CTarvikDlg dlg;
    runModal(dlg, [&](HWND h) {
        HWND combo = GetDlgItem(h, 1000);
        EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 7);
        SendMessageA(combo, CB_SHOWDROPDOWN, TRUE, 0);
        COMBOBOXINFO info = {};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetComboBoxInfo(combo, &info));
        RECT list;
        GetClientRect(info.hwndList, &list);
        int itemHeight = static_cast<int>(SendMessageA(info.hwndList, LB_GETITEMHEIGHT, 0, 0));
        ASSERT_GT(itemHeight, 0);
        // Whole rows only: with items 16 pixels high, a list of 80 gives 5 and one of 96 gives 6.
        EXPECT_EQ((list.bottom - list.top) / itemHeight, 5) << "list height " << list.bottom - list.top;
        SendMessageA(combo, CB_SHOWDROPDOWN, FALSE, 0);
        PostMessageA(h, WM_CLOSE, 0, 0);
    });
}

TEST(GraphicsCardCombobox, CarriesItsOwnRunTimeClassWithoutCreation) {
    CGraphicsCardCombobox combo;
    const CRuntimeClass *rc = combo.GetRuntimeClass();
    EXPECT_STREQ(rc->m_lpszClassName, "CGraphicsCardCombobox");
    EXPECT_EQ(rc->m_nObjectSize, static_cast<int>(sizeof(CGraphicsCardCombobox)));
    // Without a creation function, MFC can identify the class at run time but cannot create an
    // object from its name.
    EXPECT_EQ(rc->m_pfnCreateObject, nullptr);
    EXPECT_EQ(rc->m_pBaseClass, RUNTIME_CLASS(CComboBox));
    EXPECT_TRUE(combo.IsKindOf(RUNTIME_CLASS(CComboBox)));
    EXPECT_TRUE(combo.IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_EQ(combo.m_nCurSel, 0);
}

TEST_F(DialogInProcess, InitInstanceRunsTheDialogAndStoresNothing) {
    const char key[] = "Software\\应用程序向导生成的本地应用程序";
    // A key left by an earlier run would fail the last check. If there is none, the calls just
    // return an error, which is ignored.
    RegDeleteTreeA(HKEY_CURRENT_USER, key);
    RegDeleteKeyA(HKEY_CURRENT_USER, key);
    bool ran = false;
    // Set by hand instead of through runModal, because here InitInstance itself opens the dialog.
    g_during = [&](HWND h) {
        ran = true;
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(AfxGetApp()->m_pMainWnd != nullptr ? AfxGetApp()->m_pMainWnd->m_hWnd : nullptr, h)
            << "the dialog is the main window while it runs";
        EXPECT_TRUE(AfxControlContainerEnabled());
        PostMessageA(h, WM_CLOSE, 0, 0);
    };
    SetTimer(nullptr, 0, 10, &onTimer);
    // FALSE tells MFC to quit instead of starting the application's message loop, since the work
    // is over once the dialog closes.
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_TRUE(ran);
    // MFC only remembers this name at first; the key itself is created when a setting is read or
    // written through the application object.
    EXPECT_STREQ(theApp.m_pszRegistryKey, "应用程序向导生成的本地应用程序");
    EXPECT_EQ(theApp.m_pMainWnd, nullptr) << "the dialog is gone";
    HKEY k;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k), ERROR_SUCCESS) << "nothing is stored";
}

}  // namespace
