"""Selection by depth, node bypass and the labelling helpers."""
import networkx as nx
import pytest

from morvalink.cli.utils.graphs import (add_parents, filter_and_apply_label_to_descendants,
                                        list_union, remove_node_and_reconnect,
                                        sort_graph_alphabetically)


def chain():
    return nx.DiGraph([("a", "b"), ("b", "c"), ("c", "d")])


def select(dag, starts, depth, exclude=False, slot=None):
    return add_parents(dag, cur_outs=[slot if slot is not None else []], node_list=starts,
                       depth_increases=[depth], exclude_sources=[exclude])[0]


@pytest.mark.parametrize("depth, expected", [
    (0, ["a"]), (1, ["a", "b"]), (2, ["a", "b", "c"]), (None, ["a", "b", "c", "d"]),
    (-1, ["a"]), (-5, ["a"]), (10, ["a", "b", "c", "d"]),
])
def test_depths_on_a_chain(depth, expected):
    assert select(chain(), ["a"], depth) == expected


@pytest.mark.parametrize("edges", [
    [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d")],
    [("a", "c"), ("a", "b"), ("b", "c"), ("c", "d")],
])
def test_selection_is_by_distance_whatever_the_edge_order(edges):
    # d is two edges from a through c; edge order must not hide it.
    assert sorted(select(nx.DiGraph(edges), ["a"], 2)) == ["a", "b", "c", "d"]


def test_output_order_is_first_seen_and_repeatable():
    dag = nx.DiGraph([("m", "z"), ("m", "b"), ("z", "y"), ("b", "y")])
    runs = {tuple(select(dag, ["m"], None, slot=["k", "k"])) for _ in range(5)}
    assert runs == {("k", "m", "z", "b", "y")}


def test_depth_zero_needs_no_graph():
    assert select(nx.DiGraph(), ["x", "source.p.s"], 0) == ["x", "source.p.s"]
    assert select(nx.DiGraph(), ["x", "source.p.s"], 0, exclude=True) == ["x"]


def test_several_slots_in_one_call():
    dag = nx.DiGraph([("model.p.m", "seed.p.s"), ("seed.p.s", "model.p.t")])
    slot0, slot1 = [], ["model.p.extra", "source.p.x"]
    out = add_parents(dag, cur_outs=[slot0, slot1], node_list=["model.p.m"],
                      depth_increases=[1, 2], exclude_sources=[True, False])
    assert out[0] == ["model.p.m"]
    assert sorted(out[1]) == ["model.p.extra", "model.p.m", "model.p.t", "seed.p.s", "source.p.x"]
    assert out[0] is not slot0  # slots are replaced by new lists


def test_multiple_start_nodes_union():
    dag = nx.DiGraph([("a", "b"), ("b", "c"), ("x", "y"), ("y", "z")])
    assert sorted(select(dag, ["a", "x"], 1)) == ["a", "b", "x", "y"]


def test_descendants_through_the_reverse_graph():
    assert sorted(select(chain().reverse(), ["c"], 1)) == ["b", "c"]


def test_missing_start_node_fails_with_the_graph_error():
    with pytest.raises(nx.NetworkXError):
        select(chain(), ["nope"], 1)


@pytest.mark.parametrize("depths, excludes, grown", [
    ([1], [False, False], ["a"]),  # the depth is read after the start nodes are added
    ([1, 1], [False], ["a", "a", "b"]),  # the exclusion flag after the walk
])
def test_short_slot_lists_fail_with_index_error(depths, excludes, grown):
    cur_outs, second = [[], []], []
    cur_outs[1] = second
    with pytest.raises(IndexError):
        add_parents(chain(), cur_outs=cur_outs, node_list=["a"], depth_increases=depths,
                    exclude_sources=excludes)
    assert cur_outs[0] == ["a", "b"] and cur_outs[1] is second and second == grown


def ntypes(g):
    return {(u, v): sorted(d["ntype"]) for u, v, d in g.edges(data=True)}


def test_bypass_in_order_without_kinds():
    g = nx.DiGraph([("a", "x"), ("b", "x"), ("x", "c"), ("x", "d")])
    assert remove_node_and_reconnect(g, "x") is g
    assert list(g.edges) == [("a", "c"), ("a", "d"), ("b", "c"), ("b", "d")]
    assert "x" not in g


def test_two_way_link_adds_no_loop():
    g = nx.DiGraph([("a", "x"), ("x", "a")])
    remove_node_and_reconnect(g, "x", preserve_ntype=False)
    assert list(g.nodes) == ["a"] and list(g.edges) == []


def test_existing_bypass_edge_merges_kinds():
    g = nx.DiGraph()
    g.add_edge("a", "x", ntype=["as_is"])
    g.add_edge("x", "c", ntype=["transform"])
    g.add_edge("a", "c", ntype=["filter"], weight=3)
    plain = g.copy()
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    # the path a -> x -> c is a transform (as_is, then transform); the old filter edge stays
    assert ntypes(g) == {("a", "c"): ["filter", "transform"]}
    assert g.edges["a", "c"]["weight"] == 3
    remove_node_and_reconnect(plain, "x")
    assert plain.edges["a", "c"]["ntype"] == ["filter"]


@pytest.mark.parametrize("order, expected", [
    ([("x", "x", "L"), ("a", "x", "A"), ("x", "c", "C")], ["A", "C", "L"]),
    ([("a", "x", "A"), ("x", "c", "C"), ("x", "x", "L")], ["A", "C"]),
])
def test_loop_on_the_removed_node(order, expected):
    g = nx.DiGraph()
    for u, v, k in order:
        g.add_edge(u, v, ntype=[k])
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert ntypes(g) == {("a", "c"): expected}


def test_undirected_graph_joins_neighbours_once():
    g = nx.Graph()
    g.add_edge("x", "a", ntype=["as_is"])
    g.add_edge("x", "b", ntype=["transform"])
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert ntypes(g) == {("a", "b"): ["as_is", "transform"]}


def test_missing_node_leaves_graph_unchanged():
    g = chain()
    with pytest.raises(nx.NetworkXError):
        remove_node_and_reconnect(g, "nope")
    assert list(g.edges) == [("a", "b"), ("b", "c"), ("c", "d")]


@pytest.mark.parametrize("missing", [("b", "x"), ("x", "d"), ("a", "c")])
def test_missing_kind_raises_before_any_change(missing):
    g = nx.DiGraph()
    for u, v in [("a", "x"), ("b", "x"), ("x", "c"), ("x", "d"), ("a", "c")]:
        g.add_edge(u, v, ntype=["as_is"])
    del g.edges[missing]["ntype"]
    before = nx.node_link_data(g, edges="links")
    with pytest.raises(KeyError):
        remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert nx.node_link_data(g, edges="links") == before


def test_wide_node_bypass():
    g = nx.DiGraph()
    for i in range(200):
        g.add_edge(f"s{i}", "x", ntype=["as_is"])
        g.add_edge("x", f"t{i}", ntype=["transform"])
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert g.number_of_edges() == 200 * 200
    assert sorted(g.edges["s7", "t9"]["ntype"]) == ["transform"]


def test_list_union():
    assert sorted(list_union(["a", "b", "a"], ["b", "c"])) == ["a", "b", "c"]
    assert list_union([], []) == []


def test_sort_graph_alphabetically_is_a_view():
    g = nx.DiGraph()
    g.add_edge("b", "a")
    h = sort_graph_alphabetically(g)
    assert list(h.nodes) == ["b", "a"] and list(h.edges) == [("b", "a")]
    g.edges["b", "a"]["w"] = 1
    assert h.edges["b", "a"]["w"] == 1


def test_filter_and_apply_label_to_descendants():
    g = nx.DiGraph()
    g.add_edge("r", "a", owner="x")
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    g.add_edge("z", "r")
    out = filter_and_apply_label_to_descendants(g, ["r"], "owner")
    assert "z" not in out and "z" in g
    assert out.edges["a", "b"]["owner"] == "x" and out.edges["b", "c"]["owner"] == "x"
    assert [out.nodes[n].get("owner") for n in ["r", "a", "b", "c"]] == [None, "x", "x", "x"]
    assert "owner" not in g.edges["a", "b"]


def test_filter_and_apply_label_failures():
    with pytest.raises(nx.NetworkXError):
        filter_and_apply_label_to_descendants(chain(), ["nope"], "owner")
    with pytest.raises(nx.NetworkXUnfeasible):
        filter_and_apply_label_to_descendants(nx.DiGraph([("a", "b"), ("b", "a")]), ["a"], "owner")


@pytest.mark.parametrize("downstream, upstream, expected", [
    # the first clause kind seen from the upstream side is the path's kind
    (["join_key"], ["as_is"], ["join_key"]),
    (["as_is"], ["group_by"], ["group_by"]),
    (["filter"], ["group_by"], ["group_by"]),
    # without a clause kind: as_is only when both hops are
    (["as_is"], ["as_is"], ["as_is"]),
    (["transform"], ["as_is"], ["transform"]),
    # several kinds on a hop are parallel paths
    (["as_is"], ["as_is", "filter"], ["as_is", "filter"]),
    (["as_is", "join_key"], ["transform"], ["join_key", "transform"]),
    # kinds the lineage does not know are carried along
    (["owner"], ["as_is"], ["as_is", "owner"]),
])
def test_kinds_compose_along_the_bypassed_path(downstream, upstream, expected):
    # edges run from an output column to the column it reads: x -> c is the upstream hop
    g = nx.DiGraph()
    g.add_edge("a", "x", ntype=downstream)
    g.add_edge("x", "c", ntype=upstream)
    remove_node_and_reconnect(g, "x", preserve_ntype=True)
    assert ntypes(g) == {("a", "c"): expected}
