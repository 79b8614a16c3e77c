"""The ring distributer in real gloo groups of 2 and 4 local processes.

The CPU stands for the devices (the module's device type is "cpu" and `torch.cuda.device_count`
reports the group size); every process builds the same tiny pipelines, applies "ring_attn"
through `krell` and makes the same calls.
"""

import pytest
import torch

from fixtures.gloo_group import run_ranks

import ring_scenarios

ATOL = 1e-5


@pytest.fixture(scope="module", params=[2, 4], ids=["W2", "W4"])
def sharded(request):
    world = request.param
    return world, run_ranks(ring_scenarios.sharded_models, world)


@pytest.fixture(scope="module")
def cached_and_faults():
    return run_ranks(ring_scenarios.cached_and_faults, 2)


def assert_every_attention_ran_the_ring(result, transformer_calls):
    """The gathering fallback computes the same outputs, so equal outputs alone do not show the
    ring: every sharded attention must have run the ring primitive, and none the fallback."""
    attentions = result["attentions"]
    assert attentions > 0
    assert result["call_paths"] == (attentions, 0)
    assert result["run_transformer_calls"] == transformer_calls
    assert result["run_paths"] == (attentions * transformer_calls, 0)


def test_flux_sharded_output_equals_unsharded_on_every_rank(sharded):
    world, ranks = sharded
    flux_image_tokens, flux_text_tokens = 64, 8
    for flux in (r["flux"] for r in ranks):
        # a tuple of the gathered sample, equal to the plain transformer's on the full sequence
        assert flux["output_type"] == "tuple" and flux["output_len"] == 1
        assert flux["transformer_diff"] < ATOL
        # the joint attention of every block sees this rank's text and image pieces only
        assert flux["query_lengths"] == [(flux_image_tokens + flux_text_tokens) // world]
        # a whole pipeline run with the caller's generator matches the unsharded pipeline
        assert flux["run_diff"] < ATOL
        assert flux["inner_is_own_forward"]
        assert_every_attention_ran_the_ring(flux, transformer_calls=3 * 3)  # three runs of three steps


def test_wan_sharded_output_equals_unsharded_on_every_rank(sharded):
    world, ranks = sharded
    tokens = 8
    for wan in (r["wan"] for r in ranks):
        assert wan["transformer_diff"] < ATOL
        assert wan["self_attention_lengths"] == [tokens // world]
        assert wan["run_diff"] < ATOL
        assert_every_attention_ran_the_ring(wan, transformer_calls=2 * 2)  # two runs of two steps
    first = ranks[0]["wan"]["shared_run"]
    assert all(torch.equal(r["wan"]["shared_run"], first) for r in ranks)


def test_pipeline_calls_without_generator_share_seed_and_latents(sharded):
    world, ranks = sharded
    seeds = [r["flux"]["seeds"] for r in ranks]
    # the first run passed its own generator (seed 3), the next two drew a shared seed
    assert all(s[0] == 3 for s in seeds)
    assert all(s == seeds[0] for s in seeds)
    drawn = seeds[0][1:]
    assert all(2**63 <= s < 2**64 for s in drawn) and drawn[0] != drawn[1]
    for run in range(3):
        latents = [r["flux"]["first_latents"][run] for r in ranks]
        assert all(torch.equal(x, latents[0]) for x in latents)
    for run in range(2):
        outputs = [r["flux"]["shared_runs"][run] for r in ranks]
        assert all(torch.equal(x, outputs[0]) for x in outputs)
    assert not torch.equal(ranks[0]["flux"]["shared_runs"][0], ranks[0]["flux"]["shared_runs"][1])


def test_sync_tensor_gathers_in_rank_order_with_one_collective_per_call(sharded):
    world, ranks = sharded
    for sync in (r["sync"] for r in ranks):
        assert sync["one"].tolist() == [10.0 * r + 1 for r in range(world)]
        for gathered in (sync["by_mesh"], sync["by_group"]):
            assert gathered.shape == (1, 4 * world, 3)
            assert gathered[0, :, 0].tolist() == [float(r) for r in range(world) for _ in range(4)]
            assert gathered[0, :, 1].tolist() == [float(i) for _ in range(world) for i in range(4)]
        assert torch.equal(sync["columns"], torch.arange(float(world)).repeat_interleave(3).expand(2, -1))
        assert sync["collectives"] == 4
        # a tensor with no elements: the size computation divides by zero, as Python would
        assert sync["empty"].startswith("ZeroDivisionError")


@pytest.mark.parametrize("order", ["cacher_first", "distributer_first"])
def test_periodic_cacher_before_or_after_runs_sharded_and_cached(cached_and_faults, order):
    for result in (r["cached"][order] for r in cached_and_faults):
        # the transformer computes only at the scheduled steps, each time on half the tokens
        assert result["evaluations"] == result["scheduled"] < 10
        assert result["tokens"] == [64 // 2]
        assert result["diff"] < ATOL
        # applied first, the cacher's wrapping call is what the ring wrapper runs inside the ring
        assert result["inner_is_helper_call"] is (order == "cacher_first")


def test_faults_are_refused_alike_on_every_rank(cached_and_faults):
    for rank, faults in enumerate(r["faults"] for r in cached_and_faults):
        assert faults["size_mismatch"] == (
            "RingDistributer shards over 3 devices, but the default process group has 2 processes; "
            "start one process per device."
        )
        assert faults["untouched"]
        assert faults["second_application"] == (
            'Ring attention is already applied to this pipeline; apply "ring_attn" once per pipeline.'
        )
        assert faults["indivisible"] == (
            "Cannot shard `hidden_states` over the processes: its length 9 along dimension 1 is "
            "not divisible by the world size 2."
        )
        assert faults["after"].tolist() == [0.0, 1.0]
        assert faults["inside_is_ring"] and faults["plain_after_exit"]
        assert faults["grouped_heads_gathered"]


def test_an_error_inside_one_ranks_sharded_call_reaches_every_caller():
    # Rank 1 raises in its first block, then ends; rank 0 waits for it in the ring exchange.
    other, failing = run_ranks(ring_scenarios.rank_raises_inside_the_sharded_call, 2, timeout=120)
    # the failing rank's own error, unchanged, after the ring context is left; nothing gathered
    assert failing == dict(
        own_fault=True, error="RuntimeError: rank 1 fails inside its first block", gathers=0, ring_left=True
    )
    # the waiting rank gets the collective's own error about its lost peer, rather than hanging
    # or waiting out the collective timeout; its ring context is left likewise, nothing gathered
    assert other["error"].startswith("RuntimeError: ") and "by peer" in other["error"], other["error"]
    assert (other["own_fault"], other["gathers"], other["ring_left"]) == (False, 0, True)
