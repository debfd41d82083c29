/*
 * Keeps list rows in one GtkListStore that serves two views: a tree-view list box with up to three
 * text columns, and a combo box that shows an icon and the second text column. xListBase owns the
 * store and all row access by index, item data and text. Each view supplies GetCurSel and
 * SetCurSel and reports selection changes to its parent through OnNofitySelectChanged. Every index
 * is checked through Iter, so out-of-range rows read as null or empty and writes to them do
 * nothing.
 */
#include "xguard.h"
#include "xwidgets.h"

#include <cstring>

namespace {
// Three text columns, an untyped data pointer per row and an icon; N_COLS is the column count.
enum { COL0, COL1, COL2, COL_DATA, COL_ICON, N_COLS };
}

xListBase::xListBase(xWidget* parent, unsigned id) : xWidget(parent, id)
{
    m_store = gtk_list_store_new(N_COLS, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_POINTER,
                                 GDK_TYPE_PIXBUF);
}
// Each view holds its own reference to the store, so the store stays alive while a view still uses
// it.
xListBase::~xListBase() { g_object_unref(m_store); }

bool xListBase::Iter(int index, GtkTreeIter* it)
{
    // Fails for a negative index and for any index at or past the row count.
    return index >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), it, nullptr, index);
}

void xListBase::Clear() { gtk_list_store_clear(m_store); }
int xListBase::GetCount() { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr); }

int xListBase::AddString(const char* text, void* data, unsigned short)
{
    GtkTreeIter it;
    gtk_list_store_append(m_store, &it);
    // Plain items go to the second text column, which is the one the combo box shows and GetString
    // reads.
    gtk_list_store_set(m_store, &it, COL1, text, COL_DATA, data, -1);
    // Appended rows are last, so the new index is the count minus one.
    return GetCount() - 1;
}

int xListBase::AddString2(const char* c0, const char* c1, const char* c2)
{
    GtkTreeIter it;
    gtk_list_store_append(m_store, &it);
    gtk_list_store_set(m_store, &it, COL0, c0, COL1, c1, COL2, c2, -1);
    return GetCount() - 1;
}

void xListBase::SetItemData(int index, void* data)
{
    GtkTreeIter it;
    if (Iter(index, &it))
        gtk_list_store_set(m_store, &it, COL_DATA, data, -1);
}
void* xListBase::GetItemData(int index)
{
    GtkTreeIter it;
    void* data = nullptr;
    if (Iter(index, &it))
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, COL_DATA, &data, -1);
    return data;
}
void* xListBase::GetCurSelItemData() { return GetItemData(GetCurSel()); }
// The returned string is a new copy from gtk_tree_model_get that the caller must free with g_free;
// a missing row or unset text gives null.
char* xListBase::GetString(int index)
{
    GtkTreeIter it;
    char* s = nullptr;
    if (Iter(index, &it))
        gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, COL1, &s, -1);
    return s;
}
char* xListBase::GetCurSelString() { return GetString(GetCurSel()); }

std::string xListBase::GetText(int index, int column)
{
    GtkTreeIter it;
    std::string out;
    // Only the three text columns can be read; any other column, or a bad index, returns an empty
    // string.
    if (column < COL0 || column > COL2 || !Iter(index, &it))
        return out;
    char* s = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &it, column, &s, -1);
    if (s)
        out = s;
    g_free(s);
    return out;
}

int xListBase::SetCurSelByText(const char* text)
{
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        char* s = GetString(i);
        // Compares against the second text column; the first matching row is selected, and a null
        // text never matches.
        const bool same = s && text && strcmp(s, text) == 0;
        g_free(s);
        if (same)
            return SetCurSel(i) < 0 ? -1 : i;
    }
    return -1;
}
int xListBase::FindByItemData(void* data)
{
    const int n = GetCount();
    for (int i = 0; i < n; ++i)
        if (GetItemData(i) == data)
            return i;
    return -1;
}
int xListBase::SetCurSelByItemData(void* data)
{
    int i = FindByItemData(data);
    return i < 0 ? -1 : SetCurSel(i);
}
void xListBase::SetItemIcon(int index, GdkPixbuf* pixbuf)
{
    GtkTreeIter it;
    if (Iter(index, &it))
        gtk_list_store_set(m_store, &it, COL_ICON, pixbuf, -1);
}
void xListBase::SetItemIcon(int index, const char* stockId)
{
    if (!m_pWidget || !stockId)
        return;
    // Rendering a stock icon needs the widget's style, hence the early return when there is no
    // widget. The store takes its own reference to the pixbuf, so ours is dropped.
    GdkPixbuf* pb = gtk_widget_render_icon(m_pWidget, stockId, GTK_ICON_SIZE_MENU, nullptr);
    SetItemIcon(index, pb);
    if (pb)
        g_object_unref(pb);
}

// ---------------------------------------------------------------------------

namespace {
void cursorChangedCb(GtkTreeView*, gpointer self)
{
    GuardVoid("cursor-changed", [&] { static_cast<xListBase*>(self)->OnSelectChanged(); });
}
void selectionChangedCb(GtkTreeSelection*, gpointer self)
{
    GuardVoid("selection changed", [&] { static_cast<xListBase*>(self)->OnSelectChanged(); });
}
void comboChangedCb(GtkComboBox*, gpointer self)
{
    GuardVoid("combo changed", [&] { static_cast<xListBase*>(self)->OnSelectChanged(); });
}
void addColumn(GtkWidget* tree, const char* title, int column)
{
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    // The text attribute ties the renderer to the given model column.
    GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(title ? title : "", r, "text", column, nullptr);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(tree), c);
}
}  // namespace

xListBox::xListBox(xWidget* parent, unsigned id, const char* title0, const char* title1, const char* title2)
    : xListBase(parent, id)
{
    Attach(gtk_frame_new(nullptr));
    gtk_frame_set_shadow_type(GTK_FRAME(m_pWidget), GTK_SHADOW_IN);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    // The view takes its own reference to the shared store.
    m_tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_store));
    // Held for the wrapper's life: its handler is disconnected in the destructor.
    g_object_ref_sink(m_tree);
    addColumn(m_tree, title0, COL0);
    // With no first title the headers are hidden, but the first column is still added.
    if (!title0)
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(m_tree), FALSE);
    if (title1)
        addColumn(m_tree, title1, COL1);
    if (title2)
        addColumn(m_tree, title2, COL2);
    gtk_container_add(GTK_CONTAINER(scroll), m_tree);
    gtk_container_add(GTK_CONTAINER(m_pWidget), scroll);
    g_signal_connect(m_tree, "cursor-changed", G_CALLBACK(cursorChangedCb), this);
    // A row unselected in place (Ctrl+click) moves no cursor: the selection
    // tells, so that "a row is selected" is always known to the parent.
    g_signal_connect(gtk_tree_view_get_selection(GetTreeView()), "changed", G_CALLBACK(selectionChangedCb), this);
}

xListBox::~xListBox()
{
    // A destroyed tree view has dropped its selection already.
    if (GtkTreeSelection* sel = gtk_tree_view_get_selection(GetTreeView()))
        g_signal_handlers_disconnect_matched(sel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    // Handlers on the view whose data is this wrapper are removed before the reference is dropped,
    // so no later signal reaches the freed wrapper.
    g_signal_handlers_disconnect_matched(m_tree, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(m_tree);
}

GtkWidget* xListBox::GetMnemonicWidget() { return m_tree; }

int xListBox::GetCurSel()
{
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GetTreeView(), &path, nullptr);
    if (!path)
        return -1;
    int index = -1;
    // A cursor row that is not selected, for example after a Ctrl+click, counts as no selection.
    if (gtk_tree_selection_path_is_selected(gtk_tree_view_get_selection(GetTreeView()), path))
        index = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return index;
}

int xListBox::SetCurSel(int index)
{
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GetTreeView());
    // A negative index clears the selection and an out-of-range one changes nothing; both return
    // -1.
    if (index < 0) {
        gtk_tree_selection_unselect_all(sel);
        return -1;
    }
    GtkTreeIter it;
    if (!Iter(index, &it))
        return -1;
    GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
    // Moving the cursor also selects the row.
    gtk_tree_view_set_cursor(GetTreeView(), path, nullptr, FALSE);
    gtk_tree_view_scroll_to_cell(GetTreeView(), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
    return index;
}

void xListBox::OnSelectChanged()
{
    // The handler cannot tell "cursor moved" from "selection cleared": the
    // parent asks GetCurSel.
    if (m_pParent)
        m_pParent->OnNofitySelectChanged(m_nID);
}

xComboBox::xComboBox(xWidget* parent, unsigned id) : xListBase(parent, id)
{
    Attach(gtk_combo_box_new_with_model(GTK_TREE_MODEL(m_store)));
    GtkCellRenderer* pix = gtk_cell_renderer_pixbuf_new();
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(m_pWidget), pix, FALSE);
    gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(m_pWidget), pix, "pixbuf", COL_ICON, nullptr);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(m_pWidget), text, TRUE);
    gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(m_pWidget), text, "text", COL1, nullptr);
    g_signal_connect(m_pWidget, "changed", G_CALLBACK(comboChangedCb), this);
}
// GTK returns -1 when no item is active.
int xComboBox::GetCurSel() { return gtk_combo_box_get_active(GTK_COMBO_BOX(m_pWidget)); }
int xComboBox::SetCurSel(int index)
{
    GtkTreeIter it;
    if (index >= 0 && !Iter(index, &it))
        return -1;
    gtk_combo_box_set_active(GTK_COMBO_BOX(m_pWidget), index < 0 ? -1 : index);
    // The index is returned as given, so a negative argument comes back unchanged after the active
    // item is cleared.
    return index;
}
void xComboBox::OnSelectChanged()
{
    if (m_pParent)
        m_pParent->OnNofitySelectChanged(m_nID);
}
