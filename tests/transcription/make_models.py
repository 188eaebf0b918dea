#!/usr/bin/python3
"""Writes small ONNX models with the input and output names, element types and ranks of the
speech models, built so that their outputs follow a script carried in the audio itself.

usage: make_models.py <output folder>

Parakeet-like (vocabulary of V = 8 tokens, encoder width D = (V + 1) * (V + 5)):
  the preprocessor drops the 4000 leading samples and cuts the rest into frames of D samples;
  the encoder passes the frames through; the decoder-joint reads the frame as a table of V rows
  of V + 5 logits, takes the row of the previous token, and adds s times the table's last row,
  where s = 3 * states_1[0,0,0] - states_2[0,0,0]. Each emission is visible in the states:
  output_states_1 = input_states_1 + 1 and output_states_2 = input_states_2 + 2, so s counts
  the emissions only while the caller carries both states.
Moonshine-like (16 tokens): the encoder's hidden states are the samples in rows of 16; decoder
  step k answers row k of that table. It pushes token 15 to the top when the caller's cache,
  cache flag or previous token are not what a correct caller sends.
Silero-like: the probability is the frame's first sample while the caller carries h and c
  (hn = h + 1, cn = c + 2; the output adds 2 * h[0,0,0] - c[0,0,0]).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
V = 8
ROW = V + 5
D = (V + 1) * ROW
H = 4
MOON_V = 16
MOON_LAYERS = 8
MOON_HEAD = 52


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path, external=None):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=external, size_threshold=0)
    else:
        onnx.save_model(model, path)


def preprocessor(path, slow_steps=0):
    nodes = [
        # whole frames of D samples after the 4000 leading ones; a partial last frame is dropped
        helper.make_node("Sub", ["waveforms_lens", "pad"], ["real"]),
        helper.make_node("Div", ["real", "width"], ["features_lens"]),
        helper.make_node("Mul", ["features_lens", "width"], ["used"]),
        helper.make_node("Add", ["used", "pad"], ["end"]),
        helper.make_node("Slice", ["waveforms", "pad", "end", "axis1"], ["sliced"]),
        helper.make_node("Reshape", ["sliced", "frame_shape"], ["frames"]),
        helper.make_node("Transpose", ["frames"], ["features_raw"], perm=[0, 2, 1]),
    ]
    inits = [const("pad", np.array([4000], np.int64)),
             const("axis1", np.array([1], np.int64)), const("frame_shape", np.array([1, -1, D], np.int64)),
             const("width", np.array([D], np.int64))]
    if slow_steps:
        # A chain of matrix products on a value that depends on the input, so that nothing can
        # be folded away; the result is added as zero.
        size = 768
        inits += [const("seed", np.eye(size, dtype=np.float32)), const("zero", np.array(0.0, np.float32))]
        nodes += [helper.make_node("ReduceMean", ["waveforms"], ["mean"], keepdims=1),
                  helper.make_node("Add", ["seed", "mean"], ["m0"])]
        for i in range(slow_steps):
            nodes.append(helper.make_node("MatMul", [f"m{i}", "seed"], [f"m{i + 1}"]))
        nodes += [helper.make_node("ReduceSum", [f"m{slow_steps}"], ["total"], keepdims=0),
                  helper.make_node("Mul", ["total", "zero"], ["nothing"]),
                  helper.make_node("Add", ["features_raw", "nothing"], ["features"])]
    else:
        nodes.append(helper.make_node("Identity", ["features_raw"], ["features"]))
    graph = helper.make_graph(
        nodes, "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "n"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, D, "t"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1])],
        inits)
    save(graph, path)


def encoder(path, external=None, extra_frames=0):
    nodes = [helper.make_node("Mul", ["audio_signal", "scale"], ["outputs"]),
             helper.make_node("Add", ["length", "extra"], ["encoded_lengths"])]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, D, "t"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, D, "t"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        [const("scale", np.ones((1, D, 1), np.float32)), const("extra", np.array([extra_frames], np.int64))])
    save(graph, path, external)


def decoder_joint(path, state_rank=3):
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "table_shape"], ["table_all"]),
        helper.make_node("Slice", ["table_all", "zero1", "v1", "axis0"], ["table"]),
        helper.make_node("Slice", ["table_all", "v1", "v_plus", "axis0"], ["weights"]),
        helper.make_node("Cast", ["targets"], ["targets64"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["targets64", "one_shape"], ["target_index"]),
        helper.make_node("Gather", ["table", "target_index"], ["row"], axis=0),
        # s = 3 * state_1[0,0,0] - state_2[0,0,0]: the emission count when both states are
        # carried (they count 1 and 2 per emission), something else when either is not.
        helper.make_node("Slice", ["input_states_1", "zero3", "one3", "axes3"], ["s1_corner"]),
        helper.make_node("Slice", ["input_states_2", "zero3", "one3", "axes3"], ["s2_corner"]),
        helper.make_node("Mul", ["s1_corner", "three_f"], ["s1_times_three"]),
        helper.make_node("Sub", ["s1_times_three", "s2_corner"], ["s_corner"]),
        helper.make_node("Reshape", ["s_corner", "one_one"], ["s"]),
        helper.make_node("Mul", ["weights", "s"], ["bonus"]),
        helper.make_node("Add", ["row", "bonus"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one_f"], ["states_1"]),
        helper.make_node("Add", ["input_states_2", "two_f"], ["output_states_2"]),
    ]
    if state_rank == 3:
        nodes.append(helper.make_node("Identity", ["states_1"], ["output_states_1"]))
    else:
        nodes.append(helper.make_node("Reshape", ["states_1", "flat"], ["output_states_1"]))
    inits = [const("table_shape", np.array([V + 1, ROW], np.int64)), const("zero1", np.array([0], np.int64)),
             const("v1", np.array([V], np.int64)), const("v_plus", np.array([V + 1], np.int64)),
             const("axis0", np.array([0], np.int64)), const("one_shape", np.array([1], np.int64)),
             const("zero3", np.array([0, 0, 0], np.int64)), const("one3", np.array([1, 1, 1], np.int64)),
             const("axes3", np.array([0, 1, 2], np.int64)), const("one_one", np.array([1, 1], np.int64)),
             const("out_shape", np.array([1, 1, 1, ROW], np.int64)), const("one_f", np.array(1.0, np.float32)),
             const("two_f", np.array(2.0, np.float32)), const("three_f", np.array(3.0, np.float32))]
    if state_rank != 3:
        inits.append(const("flat", np.array([2, -1], np.int64)))
    state_out = [2, "b", H] if state_rank == 3 else [2, "x"]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, D, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "b", H]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "b", H])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, ROW]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state_out),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "b", H])],
        inits)
    save(graph, path)


def parakeet_folder(folder, plain, slow_steps=0):
    os.makedirs(folder, exist_ok=True)
    preprocessor(os.path.join(folder, "nemo128.onnx"), slow_steps)
    if plain:
        encoder(os.path.join(folder, "encoder-model.onnx"), external="encoder-model.onnx.data")
        decoder_joint(os.path.join(folder, "decoder_joint-model.onnx"))
    else:
        encoder(os.path.join(folder, "encoder-model.int8.onnx"))
        decoder_joint(os.path.join(folder, "decoder_joint-model.int8.onnx"))
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(["<unk>", "\u2581Hello", "\u2581world", ",", "\u2581a", "b", "c", "<blk>"]):
            f.write(f"{piece} {i}\n")


def moonshine_encoder(path, with_mask):
    inputs = [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "n"])]
    nodes = [helper.make_node("Reshape", ["input_values", "rows"], ["last_hidden_state"])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"]))
    graph = helper.make_graph(nodes, "moonshine_encoder", inputs,
                              [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "r", MOON_V])],
                              [const("rows", np.array([1, -1, MOON_V], np.int64))])
    save(graph, path)


def moonshine_decoder(path, with_mask):
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 1]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "r", MOON_V]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "n"]))
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, MOON_V])]
    nodes = [
        helper.make_node("Shape", ["past_key_values.0.decoder.key"], ["dshape"]),
        helper.make_node("Slice", ["dshape", "i0", "i1"], ["step"]),
        helper.make_node("Shape", ["past_key_values.0.encoder.key"], ["eshape"]),
        helper.make_node("Slice", ["eshape", "i0", "i1"], ["enc_len"]),
        helper.make_node("Reshape", ["encoder_hidden_states", "table_shape"], ["table"]),
        helper.make_node("Gather", ["table", "step"], ["row"], axis=0),
        # what a correct caller sends at this step
        helper.make_node("Greater", ["step", "i0"], ["later"]),
        helper.make_node("Equal", ["use_cache_branch", "later"], ["flag_ok"]),
        helper.make_node("Min", ["step", "i1"], ["want_enc"]),
        helper.make_node("Equal", ["enc_len", "want_enc"], ["enc_ok"]),
        helper.make_node("Sub", ["step", "i1"], ["prev_raw"]),
        helper.make_node("Max", ["prev_raw", "i0"], ["prev"]),
        helper.make_node("Gather", ["table", "prev"], ["prev_row"], axis=0),
        helper.make_node("ArgMax", ["prev_row"], ["prev_token"], axis=1, keepdims=0),
        helper.make_node("Where", ["later", "prev_token", "i1"], ["want_id"]),
        helper.make_node("Reshape", ["input_ids", "i1"], ["given_id"]),
        helper.make_node("Equal", ["given_id", "want_id"], ["id_ok"]),
        helper.make_node("And", ["flag_ok", "enc_ok"], ["ok1"]),
        helper.make_node("And", ["ok1", "id_ok"], ["ok"]),
        helper.make_node("Not", ["ok"], ["bad"]),
        helper.make_node("Cast", ["bad"], ["badf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["penalty", "badf"], ["push"]),
        helper.make_node("Add", ["row", "push"], ["scored"]),
        helper.make_node("Reshape", ["scored", "logit_shape"], ["logits"]),
    ]
    for layer in range(MOON_LAYERS):
        for kind in ("decoder", "encoder"):
            for part in ("key", "value"):
                name = f"{layer}.{kind}.{part}"
                inputs.append(helper.make_tensor_value_info(f"past_key_values.{name}", TensorProto.FLOAT,
                                                            ["p", 8, "q", MOON_HEAD]))
                outputs.append(helper.make_tensor_value_info(f"present.{name}", TensorProto.FLOAT,
                                                             ["p1", 8, "q", MOON_HEAD]))
                nodes.append(helper.make_node("Concat", [f"past_key_values.{name}", "kv_row"], [f"present.{name}"],
                                              axis=0))
    penalty = np.zeros((1, MOON_V), np.float32)
    penalty[0, MOON_V - 1] = 1000.0
    inits = [const("i0", np.array([0], np.int64)), const("i1", np.array([1], np.int64)),
             const("table_shape", np.array([-1, MOON_V], np.int64)), const("penalty", penalty),
             const("logit_shape", np.array([1, 1, MOON_V], np.int64)),
             const("kv_row", np.ones((1, 8, 1, MOON_HEAD), np.float32))]
    graph = helper.make_graph(nodes, "moonshine_decoder", inputs, outputs, inits)
    save(graph, path)


def moonshine_folder(folder, with_mask):
    os.makedirs(folder, exist_ok=True)
    moonshine_encoder(os.path.join(folder, "encoder_model.onnx"), with_mask)
    moonshine_decoder(os.path.join(folder, "decoder_model_merged.onnx"), with_mask)
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    vocab.update({f"\u2581w{i}": i for i in range(3, MOON_V)})
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens": [{"id": i, "special": True} for i in range(3)], "model": {"vocab": vocab}}, f)


def silero(path, bad_state=False):
    # The probability is the frame's first sample plus 2 * h[0,0,0] - c[0,0,0]; the states count
    # the frames (hn = h + 1, cn = c + 2), so that the sum adds nothing while the caller carries
    # both states and skews every later frame when it drops or mixes up either.
    nodes = [helper.make_node("Slice", ["input", "i0", "i1", "i1"], ["first"]),
             helper.make_node("Slice", ["h", "zero3", "one3", "axes3"], ["h_corner"]),
             helper.make_node("Slice", ["c", "zero3", "one3", "axes3"], ["c_corner"]),
             helper.make_node("Mul", ["h_corner", "two_f"], ["h_twice"]),
             helper.make_node("Sub", ["h_twice", "c_corner"], ["skew_3d"]),
             helper.make_node("Reshape", ["skew_3d", "one_one"], ["skew"]),
             helper.make_node("Add", ["first", "skew"], ["output"]),
             helper.make_node("Add", ["h", "one_f"], ["h_next"]),
             helper.make_node("Add", ["c", "two_f"], ["cn"])]
    if bad_state:
        nodes.append(helper.make_node("Slice", ["h_next", "i0", "i1", "i0"], ["hn"]))
    else:
        nodes.append(helper.make_node("Identity", ["h_next"], ["hn"]))
    graph = helper.make_graph(
        nodes, "silero",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["b", "n"]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, "b", 64]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, "b", 64])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["b", 1]),
         helper.make_tensor_value_info("hn", TensorProto.FLOAT, ["s", "b", 64]),
         helper.make_tensor_value_info("cn", TensorProto.FLOAT, [2, "b", 64])],
        [const("i0", np.array([0], np.int64)), const("i1", np.array([1], np.int64)),
         const("zero3", np.array([0, 0, 0], np.int64)), const("one3", np.array([1, 1, 1], np.int64)),
         const("axes3", np.array([0, 1, 2], np.int64)), const("one_one", np.array([1, 1], np.int64)),
         const("one_f", np.array(1.0, np.float32)), const("two_f", np.array(2.0, np.float32))])
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    parakeet_folder(os.path.join(out, "parakeet-fp32"), plain=True)
    parakeet_folder(os.path.join(out, "parakeet-int8"), plain=False)
    parakeet_folder(os.path.join(out, "parakeet-slow"), plain=False, slow_steps=int(os.environ.get("QV_SLOW_STEPS", "300")))
    encoder(os.path.join(out, "encoder-overlong.onnx"), extra_frames=5)
    decoder_joint(os.path.join(out, "decoder-bad-state.onnx"), state_rank=2)
    moonshine_folder(os.path.join(out, "moonshine-masked"), with_mask=True)
    moonshine_folder(os.path.join(out, "moonshine-plain"), with_mask=False)
    silero(os.path.join(out, "silero.onnx"))
    silero(os.path.join(out, "silero-bad-state.onnx"), bad_state=True)


if __name__ == "__main__":
    main()
