// 简体中文.
I18N_DICTS['zh-Hans'] = {
  zediz: {
    update: { available: '新版本 {ver} 已发布', open: '获取', dismiss: '关闭' },
    picker: {
      title: '选择你的虚拟形象', sub: '选择在房间里代表你的画面，之后随时可以更改。', src_window: '窗口', src_camera: '摄像头',
      src_image: '图片', src_spout: 'Spout2', image_last: '上次的图片', image_other: '其他图片…', later: '稍后',
      spout_applied: '正在显示 Spout2 发送端 {name}',
    },
    entry: {
      tagline: '以虚拟形象相聚，一起直播', bg_c1_title: '第一种颜色', bg_c2_title: '第二种颜色', dir_v: '纵向', dir_h: '横向',
      dir_diag_dr: '斜向（往右下）', dir_diag_dl: '斜向（往左下）',
    },
    stream: {
      btn: '直播模式', btn_on: '直播模式中', title: '固定舞台，让画布保持干净以便直播',
      banner: '直播模式下无法编辑舞台，请先关闭直播模式。', release: '关闭',
      howto: '直播模式已开启：请在直播软件中采集直播视图。要再次编辑，请按“关闭”。', help_title: '直播模式的用法', fps: '视图 {fps} fps',
    },
    header: { not_joined: '未进入房间', id_btn_title: '复制房间代码', share_title: '复制邀请链接', leave_title: '离开房间', lock_title: '锁定' },
    toast: {
      not_joined: '你还没有进入房间', code_copied: '已复制房间代码 {code}', url_copied: '已复制邀请链接', no_camera: '未找到摄像头',
      no_spout: '还没有 Spout2 发送端。一旦启动，你的形象就会出现。', no_clipboard_image: '剪贴板中没有图片',
    },
  },
  camcut: { failed: '背景抠像失败，已关闭' },
  photo: { btn: '拍照', shoot: '拍摄', saved: '已保存 {name}', empty: '还没有可保存的内容', failed: '无法保存照片' },
  entry: {
    tagline: '以虚拟形象相聚，一起直播', name_label: '名字', name_ph: '显示名称（最多 20 字）', title_label: '头衔',
    title_ph: '头衔（最多 30 字）', bg_label: '名牌背景', bg_enable: '使用背景', bg_grad: '渐变', create_btn: '创建房间',
    or_divider: '或', code_label: '房间代码', code_ph: '6 位代码', join_btn: '加入', guide_link: '使用指南', legal_link: '使用条款',
    contact_link: '社区',
  },
  reconnect: { heading: '连接已断开，正在重新连接…', btn: '立即重连' },
  room: {
    role_guest: '成员', role_host: '房主', connecting: '连接中…', leave: '离开', mode_a: 'A 共享', mode_b: 'B 个人',
    mode_c: 'C 屏幕共享', trim: '裁剪', trim_confirm: '确定', trim_cancel: '取消',
  },
  guide: {
    snap: '吸附到参考线', hide: '隐藏参考', showing: '布局参考', show: '显示参考',
    toast_unmatched: '有些位置还没有人，参考图显示了他们的位置', image_failed: '还没有预览，已不带图片保存',
  },
  roombg: {
    title: '房间背景', too_large: '图片太大，即使用最低画质也放不下', toast_offered: '已向房间提供你的背景',
    video_too_large: '视频超过 8 MB', video_too_long: '视频超过 30 秒', video_too_big: '视频超过 1920×1080', video_unreadable: '无法读取视频',
  },
  roomitem: {
    add: '添加房间道具', you: '你', full: '最多可以放置 {n} 个道具', fail_type: '不能使用这种文件类型', fail_size: '文件太大',
    fail_side: '图片尺寸太大', fail_url: '无法处理图片', fail_decode: '无法读取图片', need_room: '请先进入房间', remove: '移除',
    reset_size: '原始大小',
  },
};
