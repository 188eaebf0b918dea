#!/usr/bin/python3
"""Writes a Parakeet-shaped model folder for measurements: a decoder-joint of the real model's
size with random weights (embedding of 8193 tokens, two LSTM layers of 640, encoder width 1024,
joint output of 8193 tokens plus 5 durations), and a preprocessor and encoder that only reshape
the audio into encoder frames of width 1024, so that nearly all the time is the decoder's.

usage: make_bench_models.py <output folder>
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
TOKENS = 8193
DURATIONS = 5
HIDDEN = 640
WIDTH = 1024


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path, external=None):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvane-bench")
    model.ir_version = 8
    if external:
        onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=external, size_threshold=1024)
    else:
        onnx.save_model(model, path)


def front(folder):
    pre = helper.make_graph(
        [helper.make_node("Sub", ["waveforms_lens", "pad"], ["real"]),
         helper.make_node("Div", ["real", "width"], ["features_lens"]),
         helper.make_node("Mul", ["features_lens", "width"], ["used"]),
         helper.make_node("Add", ["used", "pad"], ["end"]),
         helper.make_node("Slice", ["waveforms", "pad", "end", "axis1"], ["sliced"]),
         helper.make_node("Reshape", ["sliced", "frame_shape"], ["frames"]),
         helper.make_node("Transpose", ["frames"], ["features"], perm=[0, 2, 1])],
        "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "n"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, WIDTH, "t"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1])],
        [const("pad", np.array([4000], np.int64)), const("width", np.array([WIDTH], np.int64)),
         const("axis1", np.array([1], np.int64)), const("frame_shape", np.array([1, -1, WIDTH], np.int64))])
    save(pre, os.path.join(folder, "nemo128.onnx"))
    enc = helper.make_graph(
        [helper.make_node("Identity", ["audio_signal"], ["outputs"]),
         helper.make_node("Identity", ["length"], ["encoded_lengths"])],
        "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, WIDTH, "t"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, WIDTH, "t"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])])
    save(enc, os.path.join(folder, "encoder-model.int8.onnx"))


def decoder_joint(folder, rng):
    def weights(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32)

    nodes = [
        helper.make_node("Cast", ["targets"], ["t64"], to=TensorProto.INT64),
        helper.make_node("Gather", ["embedding", "t64"], ["emb"], axis=0),  # [1, 1, H]
    ]
    inits = [const("embedding", weights(TOKENS, HIDDEN))]
    states_h, states_c = [], []
    layer_input = "emb"
    for layer in range(2):
        nodes += [
            helper.make_node("Slice", ["input_states_1", f"l{layer}", f"l{layer + 1}", "axis0"], [f"h{layer}"]),
            helper.make_node("Slice", ["input_states_2", f"l{layer}", f"l{layer + 1}", "axis0"], [f"c{layer}"]),
            helper.make_node("LSTM", [layer_input, f"W{layer}", f"R{layer}", f"B{layer}", "", f"h{layer}", f"c{layer}"],
                             [f"y{layer}", f"yh{layer}", f"yc{layer}"], hidden_size=HIDDEN),
            helper.make_node("Reshape", [f"y{layer}", "seq_shape"], [f"x{layer + 1}"]),
        ]
        inits += [const(f"W{layer}", weights(1, 4 * HIDDEN, HIDDEN)), const(f"R{layer}", weights(1, 4 * HIDDEN, HIDDEN)),
                  const(f"B{layer}", weights(1, 8 * HIDDEN)), const(f"l{layer}", np.array([layer], np.int64))]
        states_h.append(f"yh{layer}")
        states_c.append(f"yc{layer}")
        layer_input = f"x{layer + 1}"
    inits += [const("l2", np.array([2], np.int64)), const("axis0", np.array([0], np.int64)),
              const("seq_shape", np.array([1, 1, HIDDEN], np.int64)),
              const("row", np.array([1, -1], np.int64)), const("out_shape", np.array([1, 1, 1, TOKENS + DURATIONS], np.int64)),
              const("enc_proj", weights(WIDTH, HIDDEN)), const("pred_proj", weights(HIDDEN, HIDDEN)),
              const("out_proj", weights(HIDDEN, TOKENS + DURATIONS)), const("out_bias", weights(TOKENS + DURATIONS))]
    nodes += [
        helper.make_node("Concat", states_h, ["output_states_1"], axis=0),
        helper.make_node("Concat", states_c, ["output_states_2"], axis=0),
        helper.make_node("Reshape", ["encoder_outputs", "row"], ["enc_row"]),
        helper.make_node("Reshape", [layer_input, "row"], ["pred_row"]),
        helper.make_node("MatMul", ["enc_row", "enc_proj"], ["e"]),
        helper.make_node("MatMul", ["pred_row", "pred_proj"], ["p"]),
        helper.make_node("Add", ["e", "p"], ["ep"]),
        helper.make_node("Relu", ["ep"], ["act"]),
        helper.make_node("MatMul", ["act", "out_proj"], ["o"]),
        helper.make_node("Add", ["o", "out_bias"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, WIDTH, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "b", HIDDEN]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "b", HIDDEN])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, TOKENS + DURATIONS]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "b", HIDDEN]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "b", HIDDEN])],
        inits)
    save(graph, os.path.join(folder, "decoder_joint-model.int8.onnx"), external="decoder_joint-model.int8.onnx.data")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    front(folder)
    decoder_joint(folder, rng)
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        for i in range(TOKENS - 1):
            f.write(f"\u2581t{i} {i}\n")
        f.write(f"<blk> {TOKENS - 1}\n")


if __name__ == "__main__":
    main()
